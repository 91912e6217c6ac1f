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

-- The update run: the persons with an active warning, the register ids the
-- warning procedures answer with a person, and what the answer import calls.
create table FX_ACTIVE (OBJ_ID bigint not null);
create table FX_REG (REG_ID varchar(100) not null, PERSON_ID bigint not null);

set term ^ ;

create procedure RKS_UPDATE_ALLOW2 (STATE integer)
as
begin
  execute procedure FX_CALL('RKS_UPDATE_ALLOW2', :STATE, FX_ARG(:STATE));
end^

create procedure RKS_ACTIVE_PERSON_IDS
returns (OBJ_ID bigint)
as
begin
  for select OBJ_ID from FX_ACTIVE order by OBJ_ID into :OBJ_ID do
    suspend;
end^

create procedure RKS_APPLY_TIMEMARK (TM timestamp)
as
begin
  execute procedure FX_CALL('RKS_APPLY_TIMEMARK', :TM, FX_ARG(cast(:TM as varchar(30))));
end^

create procedure RKS_APPLY_PERSON (OBJ_ID bigint, STATUS integer, REG_ID varchar(100),
  MSG varchar(1000))
as
begin
  execute procedure FX_CALL('RKS_APPLY_PERSON', :OBJ_ID,
    FX_ARG(:OBJ_ID) || ';' || FX_ARG(:STATUS) || ';' || FX_ARG(:REG_ID) || ';' || FX_ARG(:MSG));
end^

create procedure RKS_APPLY_WARNING (REG_ID varchar(100), MSG varchar(1000), OBJ_ID bigint = null)
returns (PERSON_ID bigint)
as
begin
  execute procedure FX_CALL('RKS_APPLY_WARNING', :REG_ID,
    FX_ARG(:REG_ID) || ';' || FX_ARG(:MSG) || ';' || FX_ARG(:OBJ_ID));
  for select PERSON_ID from FX_REG where REG_ID = :REG_ID into :PERSON_ID do
    suspend;
end^

create procedure RKS_ACCEPT_QUEUE (REG_ID varchar(100), STAGE integer, NAME_LAST varchar(100),
  NAME_FIRST varchar(100), NAME_MID varchar(100), BIRTH_DATE date, SNILS varchar(20),
  SEX integer, PASS_TYPE integer, PASS_SERIE varchar(20), PASS_NUM varchar(50),
  PASS_DATE date, PASS_ISSUER varchar(500), CITIZENSHIP varchar(100),
  BIRTH_PLACE varchar(500), REG_TYPE integer, REQUEST_DATE date)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('RKS_ACCEPT_QUEUE', :REG_ID,
    FX_ARG(:REG_ID) || ';' || FX_ARG(:STAGE) || ';' || FX_ARG(:NAME_LAST) || ';' ||
    FX_ARG(:NAME_FIRST) || ';' || FX_ARG(:NAME_MID) || ';' || FX_ARG(:BIRTH_DATE) || ';' ||
    FX_ARG(:SNILS) || ';' || FX_ARG(:SEX) || ';' || FX_ARG(:PASS_TYPE) || ';' ||
    FX_ARG(:PASS_SERIE) || ';' || FX_ARG(:PASS_NUM) || ';' || FX_ARG(:PASS_DATE) || ';' ||
    FX_ARG(:PASS_ISSUER) || ';' || FX_ARG(:CITIZENSHIP) || ';' || FX_ARG(:BIRTH_PLACE) || ';' ||
    FX_ARG(:REG_TYPE) || ';' || FX_ARG(:REQUEST_DATE));
  -- An applicant named "Отказ" is not accepted.
  if (NAME_LAST <> 'Отказ') then
  begin
    OBJ_ID = 5000;
    suspend;
  end
end^

create procedure ADR_ADD (PARAM_ID integer, OBJ_ID bigint, REGION varchar(255),
  DISTRICT varchar(255), TOWN varchar(255), SETTLEMENT varchar(255), STREET varchar(255),
  HOUSE varchar(50), LITER varchar(50), CORP varchar(50), FLAT varchar(50),
  POST_INDEX varchar(20), OCATD varchar(50), HOUSEGUID varchar(50), STREETGUID varchar(50))
returns (R integer)
as
begin
  execute procedure FX_CALL('ADR_ADD', :PARAM_ID,
    FX_ARG(:PARAM_ID) || ';' || FX_ARG(:OBJ_ID) || ';' || FX_ARG(:REGION) || ';' ||
    FX_ARG(:DISTRICT) || ';' || FX_ARG(:TOWN) || ';' || FX_ARG(:SETTLEMENT) || ';' ||
    FX_ARG(:STREET) || ';' || FX_ARG(:HOUSE) || ';' || FX_ARG(:LITER) || ';' || FX_ARG(:CORP) ||
    ';' || FX_ARG(:FLAT) || ';' || FX_ARG(:POST_INDEX) || ';' || FX_ARG(:OCATD) || ';' ||
    FX_ARG(:HOUSEGUID) || ';' || FX_ARG(:STREETGUID));
  R = 1;
  suspend;
end^

create procedure RKS_DN_QUEUE (REG_ID varchar(100), REL_NAME varchar(200),
  PERSON_CODE varchar(100), REL_CODE varchar(100))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('RKS_DN_QUEUE', :REG_ID,
    FX_ARG(:REG_ID) || ';' || FX_ARG(:REL_NAME) || ';' || FX_ARG(:PERSON_CODE) || ';' ||
    FX_ARG(:REL_CODE));
  -- A person code "none" finds nobody.
  if (PERSON_CODE <> 'none') then
  begin
    OBJ_ID = 6000;
    suspend;
  end
end^

create procedure RKS_OD_EVENT (REG_ID varchar(100), ID varchar(100), EVENT_DATE date,
  STAGE_ID bigint, LEVEL_ID integer, SUBJECT_ID bigint, PRE_VAL varchar(50),
  PRE_CUSTOM_VAL varchar(50), RES_VAL varchar(50), RES_CUSTOM_VAL varchar(50),
  RESULT_ID integer)
returns (R integer)
as
begin
  execute procedure FX_CALL('RKS_OD_EVENT', :REG_ID,
    FX_ARG(:REG_ID) || ';' || FX_ARG(:ID) || ';' || FX_ARG(:EVENT_DATE) || ';' ||
    FX_ARG(:STAGE_ID) || ';' || FX_ARG(:LEVEL_ID) || ';' || FX_ARG(:SUBJECT_ID) || ';' ||
    FX_ARG(:PRE_VAL) || ';' || FX_ARG(:PRE_CUSTOM_VAL) || ';' || FX_ARG(:RES_VAL) || ';' ||
    FX_ARG(:RES_CUSTOM_VAL) || ';' || FX_ARG(:RESULT_ID));
  R = 1;
  suspend;
end^

create procedure RKS_DO_EVENT (REG_ID varchar(100), ID varchar(100), ORG_NAME varchar(500),
  DATE_FROM date, DATE_TO date, STAGE_NAME varchar(200), DO_NAME varchar(500), TYPE_ID bigint,
  DIR_ID bigint)
returns (R integer)
as
begin
  execute procedure FX_CALL('RKS_DO_EVENT', :REG_ID,
    FX_ARG(:REG_ID) || ';' || FX_ARG(:ID) || ';' || FX_ARG(:ORG_NAME) || ';' ||
    FX_ARG(:DATE_FROM) || ';' || FX_ARG(:DATE_TO) || ';' || FX_ARG(:STAGE_NAME) || ';' ||
    FX_ARG(:DO_NAME) || ';' || FX_ARG(:TYPE_ID) || ';' || FX_ARG(:DIR_ID));
  R = 1;
  suspend;
end^

create procedure RKS_ACCEPT_WARNING (REG_ID varchar(100), ORG_NAME varchar(500),
  ORG_PHONE varchar(100), ORG_EMAIL varchar(200), ORG_AREA varchar(200),
  GRADE_NAME varchar(100))
returns (PERSON_ID bigint)
as
begin
  execute procedure FX_CALL('RKS_ACCEPT_WARNING', :REG_ID,
    FX_ARG(:REG_ID) || ';' || FX_ARG(:ORG_NAME) || ';' || FX_ARG(:ORG_PHONE) || ';' ||
    FX_ARG(:ORG_EMAIL) || ';' || FX_ARG(:ORG_AREA) || ';' || FX_ARG(:GRADE_NAME));
  for select PERSON_ID from FX_REG where REG_ID = :REG_ID into :PERSON_ID do
    suspend;
end^

create procedure RKS_SAVE_ULS (REG_ID varchar(100), VAL varchar(100))
returns (R integer)
as
begin
  execute procedure FX_CALL('RKS_SAVE_ULS', :REG_ID, FX_ARG(:REG_ID) || ';' || FX_ARG(:VAL));
  R = 1;
  suspend;
end^

create procedure UT_KIM_CODING_SYNC (ID bigint, NAME varchar(500), LEVELS integer,
  SUBJECTS varchar(1000), STAGES varchar(1000))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_KIM_CODING_SYNC', :ID,
    FX_ARG(:ID) || ';' || FX_ARG(:NAME) || ';' || FX_ARG(:LEVELS) || ';' || FX_ARG(:SUBJECTS) ||
    ';' || FX_ARG(:STAGES));
  OBJ_ID = ID + 100000;
  suspend;
end^

create procedure UT_KIM_CDLEVEL_SYNC (CODING_ID bigint, ID bigint, PARENT_ID bigint,
  NAME varchar(500), "LEVEL" integer, "ORDER" integer)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_KIM_CDLEVEL_SYNC', :ID,
    FX_ARG(:CODING_ID) || ';' || FX_ARG(:ID) || ';' || FX_ARG(:PARENT_ID) || ';' ||
    FX_ARG(:NAME) || ';' || FX_ARG(:"LEVEL") || ';' || FX_ARG(:"ORDER"));
  OBJ_ID = ID;
  suspend;
end^

set term ; ^
