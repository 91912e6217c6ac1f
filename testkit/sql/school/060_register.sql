-- The pupil register's relays: users and their task rights, sign-in
-- records, and the procedures the relays call (VAL_ADD is the messenger
-- chats').

create table USERS (
  USER_ID bigint not null primary key,
  LOGIN varchar(60)
);
create table LUSERS (
  USER_ID bigint not null,
  LEVEL_ID integer not null
);
create table LEVELS (
  LEVEL_ID integer not null primary key,
  TASK_ID integer not null,
  IS_DEL smallint default 0 not null
);
create table TASKS (
  TASK_ID integer not null primary key,
  NAME varchar(100),
  IS_DEL smallint default 0 not null
);

-- Sign-in records of client programs.
create table LOG (
  LOG_ID bigint not null primary key,
  DATE_ACTIVATE timestamp,
  DATE_EXIT timestamp
);

alter table PARAMS add EDIT_MASK varchar(200);

-- RKS_ACCEPT_CHECK's answer per CLAIM_ID (none: IS_EXIST 0).
create table FX_ACCEPT (
  CLAIM_ID varchar(100) not null,
  IS_EXIST integer not null,
  MATCH_FIO integer default 1 not null
);

-- The rows of LISTVALS_LIST per list.
create table FX_LISTVALS (
  LIST_ID integer not null,
  LISTVAL_ID bigint not null,
  TAG varchar(50),
  VAL varchar(1000),
  IS_DEL smallint default 0 not null,
  PARENT_ID bigint
);

set term ^ ;

-- A person's data as (PATH, VALUE) rows: FX_ROWS of 'RKS_SERIALIZE:<OBJ_ID>'
-- when there are any, else of 'RKS_SERIALIZE'.
create procedure RKS_SERIALIZE (OBJ_ID bigint, MODE integer)
returns (PATH varchar(250), VAL varchar(8000))
as
declare variable NAME varchar(63);
begin
  execute procedure FX_CALL('RKS_SERIALIZE', :OBJ_ID, :OBJ_ID || ';' || :MODE);
  NAME = 'RKS_SERIALIZE:' || :OBJ_ID;
  if (not exists (select 1 from FX_ROWS where PROC_NAME = :NAME)) then
    NAME = 'RKS_SERIALIZE';
  for select PATH, VAL from FX_ROWS where PROC_NAME = :NAME order by SEQ into :PATH, :VAL do
    suspend;
end^

create procedure RKS_SAVE_PERSON_ID (PERSON_ID bigint, REG_ID varchar(100), MODE integer,
  F integer = null)
as
begin
  execute procedure FX_CALL('RKS_SAVE_PERSON_ID', :PERSON_ID,
    :PERSON_ID || ';' || FX_ARG(:REG_ID) || ';' || :MODE || ';' || FX_ARG(:F));
end^

create procedure RKS_OU_INFO
returns (OBJ_ID bigint, NAME_SHORT varchar(200), EMAIL varchar(200))
as
begin
  OBJ_ID = 1;
  NAME_SHORT = 'Школа №1';
  EMAIL = 'school1@example.org';
  suspend;
end^

create procedure RKS_ACCEPT_CHECK (NAME_LAST varchar(100), NAME_FIRST varchar(100),
  NAME_MID varchar(100), BIRTH_DATE date, SNILS varchar(20), CLAIM_ID varchar(100),
  REG_ID varchar(100), DOC_TYPE bigint, DOC_DATE date, DOC_NUM varchar(50))
returns (IS_EXIST integer, MATCH_FIO integer)
as
begin
  execute procedure FX_CALL('RKS_ACCEPT_CHECK', :CLAIM_ID,
    FX_ARG(:NAME_LAST) || ';' || FX_ARG(:NAME_FIRST) || ';' || FX_ARG(:NAME_MID) || ';' ||
    FX_ARG(:BIRTH_DATE) || ';' || FX_ARG(:SNILS) || ';' || FX_ARG(:CLAIM_ID) || ';' ||
    FX_ARG(:REG_ID) || ';' || FX_ARG(:DOC_TYPE) || ';' || FX_ARG(:DOC_DATE) || ';' ||
    FX_ARG(:DOC_NUM));
  IS_EXIST = 0;
  MATCH_FIO = 1;
  select first 1 IS_EXIST, MATCH_FIO from FX_ACCEPT where CLAIM_ID = :CLAIM_ID
    into :IS_EXIST, :MATCH_FIO;
  suspend;
end^

create procedure LISTVALS_LIST (LIST_ID integer)
returns (LISTVAL_ID bigint, TAG varchar(50), VAL varchar(1000), IS_DEL smallint,
  PARENT_ID bigint)
as
begin
  for select LISTVAL_ID, TAG, VAL, IS_DEL, PARENT_ID from FX_LISTVALS where LIST_ID = :LIST_ID
      order by LISTVAL_ID into :LISTVAL_ID, :TAG, :VAL, :IS_DEL, :PARENT_ID do
    suspend;
end^

set term ; ^

-- The pupil-register export: the institution's rating values and the
-- (PATH, VALUE) procedures, fed by FX_ROWS under their own names.
create table STAT_QUERIES (
  ID integer not null primary key,
  DATE_DEL timestamp
);
create table STAT_FIELDS (
  ID integer not null primary key,
  QUERY_ID integer,
  DATE_DEL timestamp
);
create table CJ2_STUDENT_RATING (
  STUDENT_ID bigint not null,
  FIELD_ID integer,
  SUBJECT_ID integer,
  RATE_DATE date not null,
  RATE_VALUE double precision,
  DATE_DEL timestamp
);

set term ^ ;

create procedure RKS_SERIALIZE_ALL (DT timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('RKS_SERIALIZE_ALL', null, FX_ARG(cast(:DT as varchar(30))));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'RKS_SERIALIZE_ALL' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure RKS_SERIALIZE_OODATA (DT timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'RKS_SERIALIZE_OODATA' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure RKS_SERIALIZE_DPO (DT timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'RKS_SERIALIZE_DPO' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure RKS_SERIALIZE_PERIODS
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'RKS_SERIALIZE_PERIODS' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure RKS_SERIALIZE_NOULS
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'RKS_SERIALIZE_NOULS' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure RKS_SERIALIZE_GRADES
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'RKS_SERIALIZE_GRADES' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure RKS_SERIALIZE_OVZCNT
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'RKS_SERIALIZE_OVZCNT' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

set term ; ^
