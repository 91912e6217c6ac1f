-- The statistics task's demo: the columns the statistics read in tables the
-- other demo files fill without column lists (added last, only where missing),
-- VALM, and users for the account upkeep (one warned by mail).
set term ^ ;
execute block as
begin
  if (not exists(select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'VALM')) then
    execute statement 'create table VALM (OBJ_ID bigint not null, PARAM_ID integer not null, '
      || 'VAL varchar(1000), IS_DEL smallint default 0 not null)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_QUERIES' and
      RDB$FIELD_NAME = 'QUERY_TYPE')) then
    execute statement 'alter table STAT_QUERIES add QUERY_TYPE integer';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_QUERIES' and
      RDB$FIELD_NAME = 'QUERY_PATH')) then
    execute statement 'alter table STAT_QUERIES add QUERY_PATH varchar(1000)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_QUERIES' and
      RDB$FIELD_NAME = 'QUERY_FILTER')) then
    execute statement 'alter table STAT_QUERIES add QUERY_FILTER varchar(4000)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_QUERIES' and
      RDB$FIELD_NAME = 'POST_FILTER')) then
    execute statement 'alter table STAT_QUERIES add POST_FILTER varchar(1000)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_QUERIES' and
      RDB$FIELD_NAME = 'QUERY_DETAILS')) then
    execute statement 'alter table STAT_QUERIES add QUERY_DETAILS varchar(1000)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_QUERIES' and
      RDB$FIELD_NAME = 'UPDATE_PERIOD')) then
    execute statement 'alter table STAT_QUERIES add UPDATE_PERIOD integer';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_QUERIES' and
      RDB$FIELD_NAME = 'QUERY_NAME')) then
    execute statement 'alter table STAT_QUERIES add QUERY_NAME varchar(500)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'FIELD_NAME')) then
    execute statement 'alter table STAT_FIELDS add FIELD_NAME varchar(250)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'FUNC_ID')) then
    execute statement 'alter table STAT_FIELDS add FUNC_ID integer';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'SUBFUNC_ID')) then
    execute statement 'alter table STAT_FIELDS add SUBFUNC_ID varchar(50)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'FIELD_FILTER')) then
    execute statement 'alter table STAT_FIELDS add FIELD_FILTER varchar(1000)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'FIELD_TITLE')) then
    execute statement 'alter table STAT_FIELDS add FIELD_TITLE varchar(500)';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'FIELD_DIR')) then
    execute statement 'alter table STAT_FIELDS add FIELD_DIR integer';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'IS_REGMON')) then
    execute statement 'alter table STAT_FIELDS add IS_REGMON integer';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'LIMIT_W')) then
    execute statement 'alter table STAT_FIELDS add LIMIT_W double precision';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'LIMIT_A')) then
    execute statement 'alter table STAT_FIELDS add LIMIT_A double precision';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'MASTER_SCALE')) then
    execute statement 'alter table STAT_FIELDS add MASTER_SCALE double precision';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'MASTER_PARAM_ID')) then
    execute statement 'alter table STAT_FIELDS add MASTER_PARAM_ID bigint';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'STAT_FIELDS' and
      RDB$FIELD_NAME = 'BOTTOM_PARAM_ID')) then
    execute statement 'alter table STAT_FIELDS add BOTTOM_PARAM_ID bigint';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'PERSON_MOVEMENTS' and
      RDB$FIELD_NAME = 'DATE_DEL')) then
    execute statement 'alter table PERSON_MOVEMENTS add DATE_DEL timestamp';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'PERSON_MOVEMENTS' and
      RDB$FIELD_NAME = 'GROUP_ID')) then
    execute statement 'alter table PERSON_MOVEMENTS add GROUP_ID bigint';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'PERSON_MOVEMENTS' and
      RDB$FIELD_NAME = 'PERSON_ID')) then
    execute statement 'alter table PERSON_MOVEMENTS add PERSON_ID bigint';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'PERSON_MOVEMENTS' and
      RDB$FIELD_NAME = 'LEVEL_ID')) then
    execute statement 'alter table PERSON_MOVEMENTS add LEVEL_ID bigint';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'CJ2_JOURNAL' and
      RDB$FIELD_NAME = 'DATE_DEL')) then
    execute statement 'alter table CJ2_JOURNAL add DATE_DEL timestamp';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'CJ2_JOURNAL_LESSONS' and
      RDB$FIELD_NAME = 'DATE_DEL')) then
    execute statement 'alter table CJ2_JOURNAL_LESSONS add DATE_DEL timestamp';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'CJ2_JOURNAL_LESSONS' and
      RDB$FIELD_NAME = 'CJ_ID')) then
    execute statement 'alter table CJ2_JOURNAL_LESSONS add CJ_ID bigint';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'CJ2_CONTROL' and
      RDB$FIELD_NAME = 'DATE_DEL')) then
    execute statement 'alter table CJ2_CONTROL add DATE_DEL timestamp';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'CJ2_CONTROL' and
      RDB$FIELD_NAME = 'LESSON_ID')) then
    execute statement 'alter table CJ2_CONTROL add LESSON_ID bigint';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'VALD' and
      RDB$FIELD_NAME = 'IS_DEL')) then
    execute statement 'alter table VALD add IS_DEL smallint default 0 not null';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'VALI' and
      RDB$FIELD_NAME = 'IS_DEL')) then
    execute statement 'alter table VALI add IS_DEL smallint default 0 not null';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'VALF' and
      RDB$FIELD_NAME = 'IS_DEL')) then
    execute statement 'alter table VALF add IS_DEL smallint default 0 not null';
  if (not exists(select 1 from RDB$RELATION_FIELDS where RDB$RELATION_NAME = 'VALR' and
      RDB$FIELD_NAME = 'IS_DEL')) then
    execute statement 'alter table VALR add IS_DEL smallint default 0 not null';
end^
set term ; ^
commit;
insert into FX_SEC_USERS (SEQ, USER_NAME, STATE_ID, USER_EMAIL) values (1, 'Иванов', 0, null);
insert into FX_SEC_USERS (SEQ, USER_NAME, STATE_ID, USER_EMAIL) values (2, 'Петрова', 1, 'petrova@school.test');
