-- The institution package: target tables, export and verification
-- procedures and the import's clean-up (see README).

create table RES (RES_ID bigint not null primary key, RES_NAME varchar(100),
  DATE_MODIFY timestamp);
create table OBJECTS (OBJ_ID bigint not null primary key, OBJ_TYPE_ID integer,
  OBJ_NAME varchar(250), DATE_MODIFY timestamp);
create table VALDT (OBJ_ID bigint not null, PARAM_ID integer not null, VAL timestamp,
  IS_DEL smallint default 0, DATE_MODIFY timestamp, primary key (OBJ_ID, PARAM_ID));
create table VALD (OBJ_ID bigint not null, PARAM_ID integer not null, VAL date,
  IS_DEL smallint default 0, DATE_MODIFY timestamp, primary key (OBJ_ID, PARAM_ID));
create table VALF (OBJ_ID bigint not null, PARAM_ID integer not null, VAL double precision,
  IS_DEL smallint default 0, DATE_MODIFY timestamp, primary key (OBJ_ID, PARAM_ID));
create table VALI (OBJ_ID bigint not null, PARAM_ID integer not null, VAL integer,
  IS_DEL smallint default 0, DATE_MODIFY timestamp, primary key (OBJ_ID, PARAM_ID));
create table VALR (OBJ_ID bigint not null, PARAM_ID integer not null, VAL float,
  IS_DEL smallint default 0, DATE_MODIFY timestamp, primary key (OBJ_ID, PARAM_ID));
create table VALT (OBJ_ID bigint not null, PARAM_ID integer not null, VAL time,
  IS_DEL smallint default 0, DATE_MODIFY timestamp, primary key (OBJ_ID, PARAM_ID));
create table VALA (PARAM_ID integer not null, OBJ_ID bigint not null, USER_ID integer,
  IS_REPL smallint, IS_DEL smallint, REGION varchar(100), DISTRICT varchar(100),
  TOWN varchar(100), SETTLEMENT varchar(100), STREET varchar(100), HOUSE varchar(20),
  LITER varchar(10), CORP varchar(10), FLAT varchar(10), POST_INDEX varchar(10),
  OCATD varchar(20), FIAS_UID varchar(36), STREET_UID varchar(36), RAW_TEXT varchar(1000),
  DATE_MODIFY timestamp, primary key (OBJ_ID, PARAM_ID));
create table VALM (OBJ_ID bigint not null, PARAM_ID integer not null,
  SEQ_INDEX integer not null, VAL bigint, IS_EXT smallint not null, IS_IND smallint not null,
  DATE_MODIFY timestamp, primary key (OBJ_ID, PARAM_ID, SEQ_INDEX));
create table ORDERS (ORDER_ID bigint not null primary key, ORDER_NUM varchar(20),
  ORDER_DATE date, DATE_MODIFY timestamp);
create table ORDER_DATA (ORDER_ID bigint not null, OBJ_ID bigint not null, NOTE varchar(200),
  DATE_MODIFY timestamp, primary key (ORDER_ID, OBJ_ID));
create table PERSON_MOVEMENTS (MOVE_ID bigint not null primary key, OBJ_ID bigint,
  MOVE_DATE date, DATE_MODIFY timestamp);
create table PLAN_SUBJECTS (PS_ID bigint not null primary key, NAME varchar(100),
  HOURS smallint, DATE_MODIFY timestamp);
create table PLAN_LOADS (PL_ID bigint not null primary key, PS_ID bigint,
  HOURS double precision, DATE_MODIFY timestamp);
create table PLAN_RESOURCES (PR_ID bigint not null primary key, PL_ID bigint,
  NAME varchar(100), DATE_MODIFY timestamp);
create table CJ2_JOURNAL (J_ID bigint not null primary key, LESSON_DATE date,
  LESSON_TIME time, VK_ENABLED smallint not null, DATE_MODIFY timestamp);
create table SCHEDULE_ITEMS (SI_ID bigint not null primary key, START_AT timestamp,
  ROOM varchar(20), DATE_MODIFY timestamp);
create table CS_METADATA (OBJ_ID bigint, ATTRNAME varchar(100), ATTRVALUE varchar(1000));
create view EXPORT_METADATA as select OBJ_ID, ATTRNAME, ATTRVALUE from CS_METADATA;

-- Findings of the verification procedures, by procedure, in SEQ order.
create table PKG_FINDINGS (PROC_NAME varchar(63) not null, SEQ integer not null,
  ERROR_TYPE integer, NAME_TASK varchar(200), ERROR_TEXT varchar(1000),
  PARAMS_NAME varchar(200));
create table PKG_HASHES (OBJ_ID bigint, PARAM_ID integer, VAL varchar(1000), H varchar(64));
create table PKG_LOCAL_DO (SEQ integer, OBJ_ID bigint, PARAM_ID integer, X varchar(10),
  VAL varchar(1000));

set term ^ ;

create trigger ORDERS_CHECK for ORDERS before insert or update as
declare variable MSG varchar(1000);
begin
  for select MSG from FX_FAIL where PROC_NAME = 'ORDERS' and ARG = new.ORDER_NUM into :MSG do
    exception E_DATA_ERROR MSG;
end^

create procedure EXPORT_DESC (A varchar(100), B varchar(100))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_DESC', FX_ARG(:A) || ';' || FX_ARG(:B));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'EXPORT_DESC' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure UPDATE_4RES (A bigint)
returns (RES_ID bigint, RES_NAME varchar(100), DATE_MODIFY timestamp)
as
begin
  for select RES_ID, RES_NAME, DATE_MODIFY from RES order by RES_ID
      into :RES_ID, :RES_NAME, :DATE_MODIFY do
    suspend;
end^

create procedure EXPORT_LISTVALS (A bigint)
returns (LISTVAL_ID bigint, LIST_ID integer, VAL varchar(1000), IS_DEL smallint)
as
begin
  for select LISTVAL_ID, LIST_ID, VAL, IS_DEL from LISTVALS order by LISTVAL_ID
      into :LISTVAL_ID, :LIST_ID, :VAL, :IS_DEL do
    suspend;
end^

create procedure EXPORT_OBJECTS (A bigint)
returns (OBJ_ID bigint, OBJ_TYPE_ID integer, OBJ_NAME varchar(250))
as
begin
  for select OBJ_ID, OBJ_TYPE_ID, OBJ_NAME from OBJECTS order by OBJ_ID
      into :OBJ_ID, :OBJ_TYPE_ID, :OBJ_NAME do
    suspend;
end^

create procedure EXPORT_LINKS (A bigint, FLAGS varchar(100) = null)
returns (OBJ_ID bigint, PARENT_ID bigint, OBJ_TYPE_ID integer, EXT_OBJ_ID bigint)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_LINKS', FX_ARG(:FLAGS));
  for select OBJ_ID, PARENT_ID, OBJ_TYPE_ID, EXT_OBJ_ID from LINKS order by OBJ_ID
      into :OBJ_ID, :PARENT_ID, :OBJ_TYPE_ID, :EXT_OBJ_ID do
    suspend;
end^

create procedure EXPORT_VALDT (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL timestamp, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALDT order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create procedure EXPORT_VALD (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL date, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALD order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create procedure EXPORT_VALF (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL double precision, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALF order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create procedure EXPORT_VALI (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL integer, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALI order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create procedure EXPORT_VALL (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, LISTVAL_ID bigint, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, LISTVAL_ID, IS_DEL from VALL order by 1, 2
      into :OBJ_ID, :PARAM_ID, :LISTVAL_ID, :IS_DEL do suspend;
end^

create procedure EXPORT_VALR (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL float, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALR order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create procedure EXPORT_VALS (A bigint)
returns (PARAM_ID integer, OBJ_ID bigint, USER_ID integer, IS_REPL smallint, IS_DEL smallint,
  VAL varchar(8000))
as
begin
  for select PARAM_ID, OBJ_ID, USER_ID, IS_REPL, IS_DEL, VAL from VALS order by OBJ_ID, PARAM_ID
      into :PARAM_ID, :OBJ_ID, :USER_ID, :IS_REPL, :IS_DEL, :VAL do suspend;
end^

create procedure EXPORT_VALT (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL time, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALT order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create procedure EXPORT_VALA (A bigint)
returns (PARAM_ID integer, OBJ_ID bigint, USER_ID integer, IS_REPL smallint, IS_DEL smallint,
  REGION varchar(100), DISTRICT varchar(100), TOWN varchar(100), SETTLEMENT varchar(100),
  STREET varchar(100), HOUSE varchar(20), LITER varchar(10), CORP varchar(10), FLAT varchar(10),
  POST_INDEX varchar(10), OCATD varchar(20), FIAS_UID varchar(36), STREET_UID varchar(36),
  RAW_TEXT varchar(1000))
as
begin
  for select PARAM_ID, OBJ_ID, USER_ID, IS_REPL, IS_DEL, REGION, DISTRICT, TOWN, SETTLEMENT,
      STREET, HOUSE, LITER, CORP, FLAT, POST_INDEX, OCATD, FIAS_UID, STREET_UID, RAW_TEXT
      from VALA order by OBJ_ID, PARAM_ID
      into :PARAM_ID, :OBJ_ID, :USER_ID, :IS_REPL, :IS_DEL, :REGION, :DISTRICT, :TOWN,
      :SETTLEMENT, :STREET, :HOUSE, :LITER, :CORP, :FLAT, :POST_INDEX, :OCATD, :FIAS_UID,
      :STREET_UID, :RAW_TEXT do suspend;
end^

create procedure EXPORT_VALM (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, SEQ_INDEX integer, VAL bigint, IS_EXT smallint,
  IS_IND smallint)
as
begin
  for select OBJ_ID, PARAM_ID, SEQ_INDEX, VAL, IS_EXT, IS_IND from VALM order by 1, 2, 3
      into :OBJ_ID, :PARAM_ID, :SEQ_INDEX, :VAL, :IS_EXT, :IS_IND do suspend;
end^

create procedure EXPORT_ORDERS (A bigint)
returns (ORDER_ID bigint, ORDER_NUM varchar(20), ORDER_DATE date)
as
begin
  for select ORDER_ID, ORDER_NUM, ORDER_DATE from ORDERS order by 1
      into :ORDER_ID, :ORDER_NUM, :ORDER_DATE do suspend;
end^

create procedure EXPORT_ORDER_DATA (A bigint)
returns (ORDER_ID bigint, OBJ_ID bigint, NOTE varchar(200))
as
begin
  for select ORDER_ID, OBJ_ID, NOTE from ORDER_DATA order by 1, 2
      into :ORDER_ID, :OBJ_ID, :NOTE do suspend;
end^

create procedure EXPORT_MOVEMENTS (A bigint)
returns (MOVE_ID bigint, OBJ_ID bigint, MOVE_DATE date)
as
begin
  for select MOVE_ID, OBJ_ID, MOVE_DATE from PERSON_MOVEMENTS order by 1
      into :MOVE_ID, :OBJ_ID, :MOVE_DATE do suspend;
end^

create procedure EXPORT_PLAN_SUBJECTS (A bigint)
returns (PS_ID bigint, NAME varchar(100), HOURS smallint)
as
begin
  for select PS_ID, NAME, HOURS from PLAN_SUBJECTS order by 1
      into :PS_ID, :NAME, :HOURS do suspend;
end^

create procedure EXPORT_PLAN_LOADS (A bigint)
returns (PL_ID bigint, PS_ID bigint, HOURS double precision)
as
begin
  for select PL_ID, PS_ID, HOURS from PLAN_LOADS order by 1
      into :PL_ID, :PS_ID, :HOURS do suspend;
end^

create procedure EXPORT_PLAN_RESOURCES (A bigint)
returns (PR_ID bigint, PL_ID bigint, NAME varchar(100))
as
begin
  for select PR_ID, PL_ID, NAME from PLAN_RESOURCES order by 1
      into :PR_ID, :PL_ID, :NAME do suspend;
end^

create procedure EXPORT_CJ2_JOURNAL (A bigint)
returns (J_ID bigint, LESSON_DATE date, LESSON_TIME time, VK_ENABLED smallint)
as
begin
  for select J_ID, LESSON_DATE, LESSON_TIME, VK_ENABLED from CJ2_JOURNAL order by 1
      into :J_ID, :LESSON_DATE, :LESSON_TIME, :VK_ENABLED do suspend;
end^

create procedure EXPORT_SCHEDULE_ITEMS (A bigint)
returns (SI_ID bigint, START_AT timestamp, ROOM varchar(20), IS_REPL smallint)
as
begin
  for select SI_ID, START_AT, ROOM, 1 from SCHEDULE_ITEMS order by 1
      into :SI_ID, :START_AT, :ROOM, :IS_REPL do suspend;
end^

-- Verification: findings of PKG_FINDINGS by procedure name.
create procedure DOU_VERIFY_ALL (OBJ_ID bigint, USER_ID bigint = null)
returns (ERROR_TYPE integer, NAME_TASK varchar(200), ERROR_TEXT varchar(1000),
  PARAMS_NAME varchar(200))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('DOU_VERIFY_ALL', FX_ARG(:OBJ_ID) || ';' || FX_ARG(:USER_ID));
  for select ERROR_TYPE, NAME_TASK, ERROR_TEXT, PARAMS_NAME from PKG_FINDINGS
      where PROC_NAME = 'DOU_VERIFY_ALL' order by SEQ
      into :ERROR_TYPE, :NAME_TASK, :ERROR_TEXT, :PARAMS_NAME do suspend;
end^

create procedure COLLEGE_VERIFY_ALL (OBJ_ID bigint, USER_ID bigint = null)
returns (ERROR_TYPE integer, NAME_TASK varchar(200), ERROR_TEXT varchar(1000),
  PARAMS_NAME varchar(200))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('COLLEGE_VERIFY_ALL', FX_ARG(:OBJ_ID) || ';' || FX_ARG(:USER_ID));
  for select ERROR_TYPE, NAME_TASK, ERROR_TEXT, PARAMS_NAME from PKG_FINDINGS
      where PROC_NAME = 'COLLEGE_VERIFY_ALL' order by SEQ
      into :ERROR_TYPE, :NAME_TASK, :ERROR_TEXT, :PARAMS_NAME do suspend;
end^

create procedure VERIFY_ALL (OBJ_ID bigint, USER_ID bigint = null)
returns (ERROR_TYPE integer, NAME_TASK varchar(200), ERROR_TEXT varchar(1000),
  PARAMS_NAME varchar(200))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('VERIFY_ALL', FX_ARG(:OBJ_ID) || ';' || FX_ARG(:USER_ID));
  for select ERROR_TYPE, NAME_TASK, ERROR_TEXT, PARAMS_NAME from PKG_FINDINGS
      where PROC_NAME = 'VERIFY_ALL' order by SEQ
      into :ERROR_TYPE, :NAME_TASK, :ERROR_TEXT, :PARAMS_NAME do suspend;
end^

create procedure VERIFY_GIA (OBJ_ID bigint, N integer)
returns (ERROR_TYPE integer, NAME_TASK varchar(200), ERROR_TEXT varchar(1000),
  PARAMS_NAME varchar(200))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('VERIFY_GIA', FX_ARG(:OBJ_ID) || ';' || FX_ARG(:N));
  for select ERROR_TYPE, NAME_TASK, ERROR_TEXT, PARAMS_NAME from PKG_FINDINGS
      where PROC_NAME = 'VERIFY_GIA' order by SEQ
      into :ERROR_TYPE, :NAME_TASK, :ERROR_TEXT, :PARAMS_NAME do suspend;
end^

-- Computed values.
create procedure EXPORT_CONTINGENT_CALC
returns (N integer)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_CONTINGENT_CALC', '');
  N = 1;
  suspend;
end^

create procedure EXPORT_POST_AS_WORK_FUNC
returns (N integer)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_POST_AS_WORK_FUNC', '');
  N = 1;
  suspend;
end^

create procedure VELISTRA_RECALC_EMPLOYEES (OBJ_ID bigint)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('VELISTRA_RECALC_EMPLOYEES', FX_ARG(:OBJ_ID));
end^

create procedure EXPORT_HASHES (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL varchar(1000), H varchar(64))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_HASHES', FX_ARG(:A));
  for select OBJ_ID, PARAM_ID, VAL, H from PKG_HASHES order by OBJ_ID, PARAM_ID
      into :OBJ_ID, :PARAM_ID, :VAL, :H do suspend;
end^

create procedure VAL_ADD (PARAM_ID integer, OBJ_ID bigint, VAL varchar(4000),
  USER_ID bigint = null, IS_DEL smallint = null)
returns (RESULT integer)
as
begin
  execute procedure FX_CALL('VAL_ADD', :OBJ_ID, FX_ARG(:PARAM_ID) || ';' || FX_ARG(:OBJ_ID) || ';'
    || FX_ARG(:VAL) || ';' || FX_ARG(:USER_ID) || ';' || FX_ARG(:IS_DEL));
  RESULT = 1;
  suspend;
end^

create procedure EXPORT_LOCAL_DO_FUNC
returns (OBJ_ID bigint, PARAM_ID integer, X varchar(10), VAL varchar(1000))
as
begin
  for select OBJ_ID, PARAM_ID, X, VAL from PKG_LOCAL_DO order by SEQ
      into :OBJ_ID, :PARAM_ID, :X, :VAL do suspend;
end^

-- The import's clean-up of an earlier full package.
create procedure IMPORT_CLEAR_LINKS (REG_NUMBER bigint, LEVEL integer)
returns (N integer)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('IMPORT_CLEAR_LINKS', FX_ARG(:REG_NUMBER) || ';' || FX_ARG(:LEVEL));
  delete from ORDERS where ORDER_ID < 0;
  N = row_count;
  suspend;
end^

set term ; ^
