-- School statistics and account upkeep: the definition tables' columns, the
-- tables the built statements read, the value procedure VAL_GET and the
-- procedures the tasks call (recording through FX_CALL).
alter table STAT_QUERIES add QUERY_TYPE integer;
alter table STAT_QUERIES add QUERY_PATH varchar(1000);
alter table STAT_QUERIES add QUERY_FILTER varchar(4000);
alter table STAT_QUERIES add POST_FILTER varchar(1000);
alter table STAT_QUERIES add QUERY_DETAILS varchar(1000);
alter table STAT_QUERIES add UPDATE_PERIOD integer;
alter table STAT_QUERIES add QUERY_NAME varchar(500);
alter table STAT_FIELDS add FIELD_NAME varchar(250);
alter table STAT_FIELDS add FUNC_ID integer;
alter table STAT_FIELDS add SUBFUNC_ID varchar(50);
alter table STAT_FIELDS add FIELD_FILTER varchar(1000);
alter table STAT_FIELDS add FIELD_TITLE varchar(500);
alter table STAT_FIELDS add FIELD_DIR integer;
alter table STAT_FIELDS add IS_REGMON integer;
alter table STAT_FIELDS add LIMIT_W double precision;
alter table STAT_FIELDS add LIMIT_A double precision;
alter table STAT_FIELDS add MASTER_SCALE double precision;
alter table STAT_FIELDS add MASTER_PARAM_ID bigint;
alter table STAT_FIELDS add BOTTOM_PARAM_ID bigint;

alter table PERSON_MOVEMENTS add DATE_DEL timestamp;
alter table PERSON_MOVEMENTS add GROUP_ID bigint;
alter table PERSON_MOVEMENTS add PERSON_ID bigint;
alter table PERSON_MOVEMENTS add LEVEL_ID bigint;
alter table CJ2_JOURNAL add DATE_DEL timestamp;
alter table CJ2_JOURNAL_LESSONS add DATE_DEL timestamp;
alter table CJ2_JOURNAL_LESSONS add CJ_ID bigint;
alter table CJ2_CONTROL add DATE_DEL timestamp;
alter table CJ2_CONTROL add LESSON_ID bigint;
create table CJ2_MARK (
  OBJ_ID bigint not null primary key,
  CONTROL_ID bigint,
  MARK_TYPE_ID integer,
  STUDENT_ID bigint,
  VAL double precision,
  DATE_DEL timestamp
);
create table CJ2_MARK_TYPE (
  MARK_TYPE_ID integer not null primary key,
  NAME varchar(100)
);
alter table VALD add IS_DEL smallint default 0 not null;
alter table VALI add IS_DEL smallint default 0 not null;
alter table VALF add IS_DEL smallint default 0 not null;
alter table VALR add IS_DEL smallint default 0 not null;
create table VALM (OBJ_ID bigint not null, PARAM_ID integer not null, VAL varchar(1000),
  IS_DEL smallint default 0 not null);
create table VALN (OBJ_ID bigint not null, PARAM_ID integer not null, VAL numeric(18, 4),
  IS_DEL smallint default 0 not null);
-- What VAL_GET answers: V of (OBJ_ID, PARAM_ID).
create table FX_VAL_GET (OBJ_ID bigint not null, PARAM_ID integer not null, V bigint);
-- The rows USERS_SEC_UPDATE returns, in SEQ order.
create table FX_SEC_USERS (
  SEQ integer not null,
  USER_NAME varchar(100),
  STATE_ID integer,
  USER_EMAIL varchar(200)
);

set term ^ ;

create procedure VAL_GET (OBJ_ID bigint, PARAM_ID integer)
returns (V bigint)
as
begin
  for select V from FX_VAL_GET where OBJ_ID = :OBJ_ID and PARAM_ID = :PARAM_ID into :V do
    suspend;
end^

create procedure STAT_UPDATE_FIELD (FIELD_ID bigint, GROUPING_ID bigint, PERIOD integer,
  "VALUE" double precision)
as
begin
  execute procedure FX_CALL('STAT_UPDATE_FIELD', :FIELD_ID,
    coalesce(cast(:FIELD_ID as varchar(30)), '<null>') || ';' ||
    coalesce(cast(:GROUPING_ID as varchar(30)), '<null>') || ';' ||
    coalesce(cast(:PERIOD as varchar(30)), '<null>') || ';' ||
    coalesce(cast(:"VALUE" as varchar(40)), '<null>'));
end^

create procedure CJ2_UPDATE_RATING (DT date)
as
begin
  execute procedure FX_CALL('CJ2_UPDATE_RATING', :DT, cast(:DT as varchar(30)));
end^

create procedure USERS_SEC_UPDATE (BLOCK_DAYS integer, EXPIRE_DAYS integer)
returns (USER_NAME varchar(100), STATE_ID integer, USER_EMAIL varchar(200))
as
begin
  execute procedure FX_CALL('USERS_SEC_UPDATE', :BLOCK_DAYS, :BLOCK_DAYS || ';' || :EXPIRE_DAYS);
  for select USER_NAME, STATE_ID, USER_EMAIL from FX_SEC_USERS order by SEQ
    into :USER_NAME, :STATE_ID, :USER_EMAIL do
    suspend;
end^

create procedure OU_EDU_STAT_OUTDATA (DT date, FORCE integer)
returns (PATH varchar(250), "VALUE" varchar(8000))
as
begin
  execute procedure FX_CALL('OU_EDU_STAT_OUTDATA', :DT, cast(:DT as varchar(30)) || ';' || :FORCE);
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'OU_EDU_STAT_OUTDATA' order by SEQ
    into :PATH, :"VALUE" do
    suspend;
end^

-- A selectable procedure that writes: a definition must not be able to run it.
create procedure STAT_WRITING_PROBE (OBJ_ID bigint)
returns (N integer)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('STAT_WRITING_PROBE', :OBJ_ID);
  N = 1;
  suspend;
end^

set term ; ^
