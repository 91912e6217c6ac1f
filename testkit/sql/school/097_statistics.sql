-- School statistics and account upkeep: the tables the built statements read
-- that no other exchange has, the value procedure VAL_GET and the procedures
-- the tasks call (recording through FX_CALL). The columns the statistics add
-- to shared tables are added by the statistics tests in their own database:
-- other tests and the demo insert into those tables without column lists.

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

-- Routines that move a sequence, which even a read-only transaction allows,
-- and a view over one: a definition must not reach them either.
create procedure STAT_SEQUENCE_PROBE
returns (N bigint)
as
begin
  N = gen_id(FX_OLYMPIC_IDS, 1);
  suspend;
end^

create function STAT_SEQUENCE_FN returns bigint
as
begin
  return next value for FX_OLYMPIC_IDS;
end^

set term ; ^

create view STAT_PROBE_VIEW as select N from STAT_SEQUENCE_PROBE;
