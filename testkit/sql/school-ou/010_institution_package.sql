-- The institution package: target tables, export and verification
-- procedures and the import's clean-up (see README).

-- The shared school tables gain what the package needs, and the package's
-- other tables are made, each only when missing: the demo database has the
-- school set's objects, which other exchanges shape for themselves.
set term ^ ;
create or alter procedure PKG_ADD_COLUMN (T varchar(63), C varchar(63), DDL varchar(1000))
as
begin
  if (not exists(select 1 from RDB$RELATION_FIELDS
                 where RDB$RELATION_NAME = :T and RDB$FIELD_NAME = :C)) then
    execute statement 'alter table ' || T || ' add ' || C || ' ' || DDL;
end^

create or alter procedure PKG_ADD_KEY (T varchar(63), COLS varchar(1000))
as
begin
  if (not exists(select 1 from RDB$RELATION_CONSTRAINTS
                 where RDB$RELATION_NAME = :T and RDB$CONSTRAINT_TYPE = 'PRIMARY KEY')) then
    execute statement 'alter table ' || T || ' add primary key (' || COLS || ')';
end^

create or alter procedure PKG_CREATE_TABLE (T varchar(63), DDL varchar(8000))
as
begin
  if (not exists(select 1 from RDB$RELATIONS where RDB$RELATION_NAME = :T)) then
    execute statement 'create table ' || T || ' (' || DDL || ')';
end^
set term ; ^
commit;

execute procedure PKG_ADD_COLUMN('LINKS', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_ADD_COLUMN('LISTVALS', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_ADD_COLUMN('VALS', 'USER_ID', 'integer');
execute procedure PKG_ADD_COLUMN('VALS', 'IS_REPL', 'smallint');
execute procedure PKG_ADD_COLUMN('VALS', 'VAL', 'varchar(8000)');
execute procedure PKG_ADD_COLUMN('VALS', 'XVAL', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('VALS', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_ADD_COLUMN('VALL', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_ADD_COLUMN('CJ2_JOURNAL', 'LESSON_DATE', 'date');
execute procedure PKG_ADD_COLUMN('CJ2_JOURNAL', 'LESSON_TIME', 'time');
execute procedure PKG_ADD_COLUMN('CJ2_JOURNAL', 'VK_ENABLED', 'smallint default 0 not null');
execute procedure PKG_ADD_COLUMN('CJ2_JOURNAL', 'DATE_MODIFY', 'timestamp');
commit;
execute procedure PKG_ADD_KEY('VALS', 'OBJ_ID, PARAM_ID');
execute procedure PKG_ADD_KEY('VALL', 'OBJ_ID, PARAM_ID');
commit;
alter table LINKS alter OBJ_TYPE_ID set default 0;

execute procedure PKG_CREATE_TABLE('RES', 'OBJ_ID bigint not null');
execute procedure PKG_ADD_COLUMN('RES', 'NAME', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('RES', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('OBJECTS', 'OBJ_ID bigint not null, TYPE_ID integer not null');
execute procedure PKG_ADD_COLUMN('OBJECTS', 'OBJ_NAME', 'varchar(250)');
execute procedure PKG_ADD_COLUMN('OBJECTS', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('VALDT', 'OBJ_ID bigint not null, PARAM_ID integer not null, VAL timestamp');
execute procedure PKG_ADD_COLUMN('VALDT', 'IS_DEL', 'smallint default 0');
execute procedure PKG_ADD_COLUMN('VALDT', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('VALD', 'OBJ_ID bigint not null, PARAM_ID integer not null, VAL date');
execute procedure PKG_ADD_COLUMN('VALD', 'IS_DEL', 'smallint default 0');
execute procedure PKG_ADD_COLUMN('VALD', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('VALF', 'OBJ_ID bigint not null, PARAM_ID integer not null, VAL double precision');
execute procedure PKG_ADD_COLUMN('VALF', 'IS_DEL', 'smallint default 0');
execute procedure PKG_ADD_COLUMN('VALF', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('VALI', 'OBJ_ID bigint not null, PARAM_ID integer not null, VAL integer');
execute procedure PKG_ADD_COLUMN('VALI', 'IS_DEL', 'smallint default 0');
execute procedure PKG_ADD_COLUMN('VALI', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('VALR', 'OBJ_ID bigint not null, PARAM_ID integer not null, VAL float');
execute procedure PKG_ADD_COLUMN('VALR', 'IS_DEL', 'smallint default 0');
execute procedure PKG_ADD_COLUMN('VALR', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('VALT', 'OBJ_ID bigint not null, PARAM_ID integer not null, VAL time');
execute procedure PKG_ADD_COLUMN('VALT', 'IS_DEL', 'smallint default 0');
execute procedure PKG_ADD_COLUMN('VALT', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('VALA', 'OBJ_ID bigint not null, PARAM_ID integer not null');
execute procedure PKG_ADD_COLUMN('VALA', 'USER_ID', 'integer');
execute procedure PKG_ADD_COLUMN('VALA', 'IS_REPL', 'smallint');
execute procedure PKG_ADD_COLUMN('VALA', 'IS_DEL', 'smallint');
execute procedure PKG_ADD_COLUMN('VALA', 'REGION', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('VALA', 'DISTRICT', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('VALA', 'TOWN', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('VALA', 'SETTLEMENT', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('VALA', 'STREET', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('VALA', 'HOUSE', 'varchar(20)');
execute procedure PKG_ADD_COLUMN('VALA', 'LITER', 'varchar(10)');
execute procedure PKG_ADD_COLUMN('VALA', 'CORP', 'varchar(10)');
execute procedure PKG_ADD_COLUMN('VALA', 'FLAT', 'varchar(10)');
execute procedure PKG_ADD_COLUMN('VALA', 'POST_INDEX', 'varchar(10)');
execute procedure PKG_ADD_COLUMN('VALA', 'OCATD', 'varchar(20)');
execute procedure PKG_ADD_COLUMN('VALA', 'FIAS_UID', 'varchar(36)');
execute procedure PKG_ADD_COLUMN('VALA', 'STREET_UID', 'varchar(36)');
execute procedure PKG_ADD_COLUMN('VALA', 'RAW_TEXT', 'varchar(1000)');
execute procedure PKG_ADD_COLUMN('VALA', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('VALM', 'OBJ_ID bigint not null, PARAM_ID integer not null, SEQ_INDEX integer not null');
execute procedure PKG_ADD_COLUMN('VALM', 'VAL', 'bigint');
execute procedure PKG_ADD_COLUMN('VALM', 'IS_EXT', 'smallint default 0 not null');
execute procedure PKG_ADD_COLUMN('VALM', 'IS_IND', 'smallint default 0 not null');
execute procedure PKG_ADD_COLUMN('VALM', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('ORDERS', 'OBJ_ID bigint not null');
execute procedure PKG_ADD_COLUMN('ORDERS', 'NUM', 'varchar(20)');
execute procedure PKG_ADD_COLUMN('ORDERS', 'ORDER_DATE', 'date');
execute procedure PKG_ADD_COLUMN('ORDERS', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('ORDER_DATA', 'OBJ_ID bigint not null');
execute procedure PKG_ADD_COLUMN('ORDER_DATA', 'ORDER_ID', 'bigint');
execute procedure PKG_ADD_COLUMN('ORDER_DATA', 'NAME', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('ORDER_DATA', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('PERSON_MOVEMENTS', 'OBJ_ID bigint not null');
execute procedure PKG_ADD_COLUMN('PERSON_MOVEMENTS', 'NAME', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('PERSON_MOVEMENTS', 'MOVE_DATE', 'date');
execute procedure PKG_ADD_COLUMN('PERSON_MOVEMENTS', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('PLAN_SUBJECTS', 'OBJ_ID bigint not null');
execute procedure PKG_ADD_COLUMN('PLAN_SUBJECTS', 'NAME', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('PLAN_SUBJECTS', 'HOURS_WEEK', 'smallint');
execute procedure PKG_ADD_COLUMN('PLAN_SUBJECTS', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('PLAN_LOADS', 'OBJ_ID bigint not null');
execute procedure PKG_ADD_COLUMN('PLAN_LOADS', 'SUBJECT_ID', 'bigint');
execute procedure PKG_ADD_COLUMN('PLAN_LOADS', 'LOAD_HOURS', 'double precision');
execute procedure PKG_ADD_COLUMN('PLAN_LOADS', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('PLAN_RESOURCES', 'OBJ_ID bigint not null');
execute procedure PKG_ADD_COLUMN('PLAN_RESOURCES', 'LOAD_ID', 'bigint');
execute procedure PKG_ADD_COLUMN('PLAN_RESOURCES', 'NAME', 'varchar(100)');
execute procedure PKG_ADD_COLUMN('PLAN_RESOURCES', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('SCHEDULE_ITEMS', 'OBJ_ID bigint not null');
execute procedure PKG_ADD_COLUMN('SCHEDULE_ITEMS', 'START_AT', 'timestamp');
execute procedure PKG_ADD_COLUMN('SCHEDULE_ITEMS', 'ROOM', 'varchar(20)');
execute procedure PKG_ADD_COLUMN('SCHEDULE_ITEMS', 'DATE_MODIFY', 'timestamp');
execute procedure PKG_CREATE_TABLE('CS_METADATA', 'OBJ_ID bigint, ATTRNAME varchar(100), ATTRVALUE varchar(1000)');
commit;
execute procedure PKG_ADD_KEY('RES', 'OBJ_ID');
execute procedure PKG_ADD_KEY('OBJECTS', 'OBJ_ID');
execute procedure PKG_ADD_KEY('VALDT', 'OBJ_ID, PARAM_ID');
execute procedure PKG_ADD_KEY('VALD', 'OBJ_ID, PARAM_ID');
execute procedure PKG_ADD_KEY('VALF', 'OBJ_ID, PARAM_ID');
execute procedure PKG_ADD_KEY('VALI', 'OBJ_ID, PARAM_ID');
execute procedure PKG_ADD_KEY('VALR', 'OBJ_ID, PARAM_ID');
execute procedure PKG_ADD_KEY('VALT', 'OBJ_ID, PARAM_ID');
execute procedure PKG_ADD_KEY('VALA', 'OBJ_ID, PARAM_ID');
execute procedure PKG_ADD_KEY('VALM', 'OBJ_ID, PARAM_ID, SEQ_INDEX');
execute procedure PKG_ADD_KEY('ORDERS', 'OBJ_ID');
execute procedure PKG_ADD_KEY('ORDER_DATA', 'OBJ_ID');
execute procedure PKG_ADD_KEY('PERSON_MOVEMENTS', 'OBJ_ID');
execute procedure PKG_ADD_KEY('PLAN_SUBJECTS', 'OBJ_ID');
execute procedure PKG_ADD_KEY('PLAN_LOADS', 'OBJ_ID');
execute procedure PKG_ADD_KEY('PLAN_RESOURCES', 'OBJ_ID');
execute procedure PKG_ADD_KEY('SCHEDULE_ITEMS', 'OBJ_ID');
commit;
create or alter view EXPORT_METADATA as select OBJ_ID, ATTRNAME, ATTRVALUE from CS_METADATA;

-- Findings of the verification procedures, by procedure, in SEQ order.
create table PKG_FINDINGS (PROC_NAME varchar(63) not null, SEQ integer not null,
  ERROR_TYPE integer, NAME_TASK varchar(200), ERROR_TEXT varchar(1000),
  PARAMS_NAME varchar(200));
create table PKG_HASHES (OBJ_ID bigint, PARAM_ID integer, VAL varchar(1000), H varchar(64));
create table PKG_LOCAL_DO (SEQ integer, OBJ_ID bigint, PARAM_ID integer, X varchar(10),
  VAL varchar(1000));
commit;

set term ^ ;

create or alter trigger ORDERS_CHECK for ORDERS before insert or update as
declare variable MSG varchar(1000);
begin
  for select MSG from FX_FAIL where PROC_NAME = 'ORDERS' and ARG = new.NUM into :MSG do
    exception E_DATA_ERROR MSG;
end^

create or alter procedure EXPORT_DESC (A varchar(100), B varchar(100))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_DESC', FX_ARG(:A) || ';' || FX_ARG(:B));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'EXPORT_DESC' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create or alter procedure UPDATE_4RES (A bigint)
returns (OBJ_ID bigint, NAME varchar(100), DATE_MODIFY timestamp)
as
begin
  for select OBJ_ID, NAME, DATE_MODIFY from RES order by 1
      into :OBJ_ID, :NAME, :DATE_MODIFY do suspend;
end^

create or alter procedure EXPORT_LISTVALS (A bigint)
returns (LISTVAL_ID bigint, LIST_ID integer, VAL varchar(1000), IS_DEL smallint)
as
begin
  for select LISTVAL_ID, LIST_ID, VAL, IS_DEL from LISTVALS order by LISTVAL_ID
      into :LISTVAL_ID, :LIST_ID, :VAL, :IS_DEL do
    suspend;
end^

create or alter procedure EXPORT_OBJECTS (A bigint)
returns (OBJ_ID bigint, TYPE_ID integer, OBJ_NAME varchar(250))
as
begin
  for select OBJ_ID, TYPE_ID, OBJ_NAME from OBJECTS order by 1
      into :OBJ_ID, :TYPE_ID, :OBJ_NAME do suspend;
end^

create or alter procedure EXPORT_LINKS (A bigint, FLAGS varchar(100) = null)
returns (OBJ_ID bigint, PARENT_ID bigint, OBJ_TYPE_ID integer, EXT_OBJ_ID bigint)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_LINKS', FX_ARG(:FLAGS));
  for select OBJ_ID, PARENT_ID, OBJ_TYPE_ID, EXT_OBJ_ID from LINKS order by OBJ_ID
      into :OBJ_ID, :PARENT_ID, :OBJ_TYPE_ID, :EXT_OBJ_ID do
    suspend;
end^

create or alter procedure EXPORT_VALDT (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL timestamp, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALDT order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create or alter procedure EXPORT_VALD (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL date, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALD order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create or alter procedure EXPORT_VALF (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL double precision, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALF order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create or alter procedure EXPORT_VALI (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL integer, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALI order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create or alter procedure EXPORT_VALL (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, LISTVAL_ID bigint, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, LISTVAL_ID, IS_DEL from VALL order by 1, 2
      into :OBJ_ID, :PARAM_ID, :LISTVAL_ID, :IS_DEL do suspend;
end^

create or alter procedure EXPORT_VALR (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL float, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALR order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create or alter procedure EXPORT_VALS (A bigint)
returns (PARAM_ID integer, OBJ_ID bigint, USER_ID integer, IS_REPL smallint, IS_DEL smallint,
  VAL varchar(8000))
as
begin
  for select PARAM_ID, OBJ_ID, USER_ID, IS_REPL, IS_DEL, VAL from VALS order by OBJ_ID, PARAM_ID
      into :PARAM_ID, :OBJ_ID, :USER_ID, :IS_REPL, :IS_DEL, :VAL do suspend;
end^

create or alter procedure EXPORT_VALT (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL time, IS_DEL smallint)
as
begin
  for select OBJ_ID, PARAM_ID, VAL, IS_DEL from VALT order by 1, 2
      into :OBJ_ID, :PARAM_ID, :VAL, :IS_DEL do suspend;
end^

create or alter procedure EXPORT_VALA (A bigint)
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

create or alter procedure EXPORT_VALM (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, SEQ_INDEX integer, VAL bigint, IS_EXT smallint,
  IS_IND smallint)
as
begin
  for select OBJ_ID, PARAM_ID, SEQ_INDEX, VAL, IS_EXT, IS_IND from VALM order by 1, 2, 3
      into :OBJ_ID, :PARAM_ID, :SEQ_INDEX, :VAL, :IS_EXT, :IS_IND do suspend;
end^

create or alter procedure EXPORT_ORDERS (A bigint)
returns (OBJ_ID bigint, NUM varchar(20), ORDER_DATE date)
as
begin
  for select OBJ_ID, NUM, ORDER_DATE from ORDERS order by 1
      into :OBJ_ID, :NUM, :ORDER_DATE do suspend;
end^

create or alter procedure EXPORT_ORDER_DATA (A bigint)
returns (OBJ_ID bigint, ORDER_ID bigint, NAME varchar(100))
as
begin
  for select OBJ_ID, ORDER_ID, NAME from ORDER_DATA order by 1
      into :OBJ_ID, :ORDER_ID, :NAME do suspend;
end^

create or alter procedure EXPORT_MOVEMENTS (A bigint)
returns (OBJ_ID bigint, NAME varchar(100), MOVE_DATE date)
as
begin
  for select OBJ_ID, NAME, MOVE_DATE from PERSON_MOVEMENTS order by 1
      into :OBJ_ID, :NAME, :MOVE_DATE do suspend;
end^

create or alter procedure EXPORT_PLAN_SUBJECTS (A bigint)
returns (OBJ_ID bigint, NAME varchar(100), HOURS_WEEK smallint)
as
begin
  for select OBJ_ID, NAME, HOURS_WEEK from PLAN_SUBJECTS order by 1
      into :OBJ_ID, :NAME, :HOURS_WEEK do suspend;
end^

create or alter procedure EXPORT_PLAN_LOADS (A bigint)
returns (OBJ_ID bigint, SUBJECT_ID bigint, LOAD_HOURS double precision)
as
begin
  for select OBJ_ID, SUBJECT_ID, LOAD_HOURS from PLAN_LOADS order by 1
      into :OBJ_ID, :SUBJECT_ID, :LOAD_HOURS do suspend;
end^

create or alter procedure EXPORT_PLAN_RESOURCES (A bigint)
returns (OBJ_ID bigint, LOAD_ID bigint, NAME varchar(100))
as
begin
  for select OBJ_ID, LOAD_ID, NAME from PLAN_RESOURCES order by 1
      into :OBJ_ID, :LOAD_ID, :NAME do suspend;
end^

create or alter procedure EXPORT_CJ2_JOURNAL (A bigint)
returns (OBJ_ID bigint, LESSON_DATE date, LESSON_TIME time, VK_ENABLED smallint)
as
begin
  for select OBJ_ID, LESSON_DATE, LESSON_TIME, VK_ENABLED from CJ2_JOURNAL order by 1
      into :OBJ_ID, :LESSON_DATE, :LESSON_TIME, :VK_ENABLED do suspend;
end^

create or alter procedure EXPORT_SCHEDULE_ITEMS (A bigint)
returns (OBJ_ID bigint, START_AT timestamp, ROOM varchar(20), IS_REPL smallint)
as
begin
  for select OBJ_ID, START_AT, ROOM, 1 from SCHEDULE_ITEMS order by 1
      into :OBJ_ID, :START_AT, :ROOM, :IS_REPL do suspend;
end^

-- Verification: findings of PKG_FINDINGS by procedure name.
create or alter procedure DOU_VERIFY_ALL (OBJ_ID bigint, USER_ID bigint = null)
returns (ERROR_TYPE integer, NAME_TASK varchar(200), ERROR_TEXT varchar(1000),
  PARAMS_NAME varchar(200))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('DOU_VERIFY_ALL', FX_ARG(:OBJ_ID) || ';' || FX_ARG(:USER_ID));
  for select ERROR_TYPE, NAME_TASK, ERROR_TEXT, PARAMS_NAME from PKG_FINDINGS
      where PROC_NAME = 'DOU_VERIFY_ALL' order by SEQ
      into :ERROR_TYPE, :NAME_TASK, :ERROR_TEXT, :PARAMS_NAME do suspend;
end^

create or alter procedure COLLEGE_VERIFY_ALL (OBJ_ID bigint, USER_ID bigint = null)
returns (ERROR_TYPE integer, NAME_TASK varchar(200), ERROR_TEXT varchar(1000),
  PARAMS_NAME varchar(200))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('COLLEGE_VERIFY_ALL', FX_ARG(:OBJ_ID) || ';' || FX_ARG(:USER_ID));
  for select ERROR_TYPE, NAME_TASK, ERROR_TEXT, PARAMS_NAME from PKG_FINDINGS
      where PROC_NAME = 'COLLEGE_VERIFY_ALL' order by SEQ
      into :ERROR_TYPE, :NAME_TASK, :ERROR_TEXT, :PARAMS_NAME do suspend;
end^

create or alter procedure VERIFY_ALL (OBJ_ID bigint, USER_ID bigint = null)
returns (ERROR_TYPE integer, NAME_TASK varchar(200), ERROR_TEXT varchar(1000),
  PARAMS_NAME varchar(200))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('VERIFY_ALL', FX_ARG(:OBJ_ID) || ';' || FX_ARG(:USER_ID));
  for select ERROR_TYPE, NAME_TASK, ERROR_TEXT, PARAMS_NAME from PKG_FINDINGS
      where PROC_NAME = 'VERIFY_ALL' order by SEQ
      into :ERROR_TYPE, :NAME_TASK, :ERROR_TEXT, :PARAMS_NAME do suspend;
end^

create or alter procedure VERIFY_GIA (OBJ_ID bigint, N integer)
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
create or alter procedure EXPORT_CONTINGENT_CALC
returns (N integer)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_CONTINGENT_CALC', '');
  N = 1;
  suspend;
end^

create or alter procedure EXPORT_POST_AS_WORK_FUNC
returns (N integer)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_POST_AS_WORK_FUNC', '');
  N = 1;
  suspend;
end^

create or alter procedure VELISTRA_RECALC_EMPLOYEES (OBJ_ID bigint)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('VELISTRA_RECALC_EMPLOYEES', FX_ARG(:OBJ_ID));
end^

create or alter procedure EXPORT_HASHES (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL varchar(1000), H varchar(64))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('EXPORT_HASHES', FX_ARG(:A));
  for select OBJ_ID, PARAM_ID, VAL, H from PKG_HASHES order by OBJ_ID, PARAM_ID
      into :OBJ_ID, :PARAM_ID, :VAL, :H do suspend;
end^

create or alter procedure VAL_ADD (PARAM_ID integer, OBJ_ID bigint, VAL varchar(4000),
  USER_ID bigint = null, IS_DEL smallint = null)
returns (RESULT integer)
as
begin
  execute procedure FX_CALL('VAL_ADD', :OBJ_ID, FX_ARG(:PARAM_ID) || ';' || FX_ARG(:OBJ_ID) || ';'
    || FX_ARG(:VAL) || ';' || FX_ARG(:USER_ID) || ';' || FX_ARG(:IS_DEL));
  RESULT = 1;
  suspend;
end^

create or alter procedure EXPORT_LOCAL_DO_FUNC
returns (OBJ_ID bigint, PARAM_ID integer, X varchar(10), VAL varchar(1000))
as
begin
  for select OBJ_ID, PARAM_ID, X, VAL from PKG_LOCAL_DO order by SEQ
      into :OBJ_ID, :PARAM_ID, :X, :VAL do suspend;
end^

-- The import's clean-up of an earlier full package.
create or alter procedure IMPORT_CLEAR_LINKS (REG_NUMBER bigint, LEVEL integer)
returns (N integer)
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('IMPORT_CLEAR_LINKS', FX_ARG(:REG_NUMBER) || ';' || FX_ARG(:LEVEL));
  delete from ORDERS where OBJ_ID < 0;
  N = row_count;
  suspend;
end^

set term ; ^

