-- Objects of a school database that several exchanges read, and the tables
-- that feed and fail the procedures of the exchange sets (see README).

-- Rows the (PATH, VALUE) procedures return, per procedure, in SEQ order.
create table FX_ROWS (
  PROC_NAME varchar(63) not null,
  SEQ integer not null,
  PATH varchar(250),
  VAL varchar(8000)
);

-- A writing procedure fails with E_DATA_ERROR (text MSG) when a row names
-- it and ARG is null or the text of its first argument.
create table FX_FAIL (
  PROC_NAME varchar(63) not null,
  ARG varchar(8000),
  MSG varchar(1000) default 'Ошибка данных' not null
);

create table VER (
  VER_MAJOR integer not null,
  VER_MINOR integer not null,
  VER_RELEASE integer not null,
  VER_BUILD integer not null
);
insert into VER values (3, 12, 1, 457);

create table LINKS (
  OBJ_ID bigint not null primary key,
  PARENT_ID bigint,
  OBJ_TYPE_ID integer not null,
  PARENT_TYPE_ID integer,
  EXT_OBJ_ID bigint,
  EXT_OBJ_TYPE_ID integer,
  DATE_DEL timestamp
);
-- The institution.
insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID) values (1, null, 2);

-- A value is kept as text in SVAL, some parameters in VAL.
create table VALS (
  OBJ_ID bigint not null,
  PARAM_ID integer not null,
  SVAL varchar(8000),
  IS_DEL smallint default 0 not null,
  VAL varchar(8000)
);

create table VALL (
  OBJ_ID bigint not null,
  PARAM_ID integer not null,
  LISTVAL_ID bigint,
  IS_DEL smallint default 0 not null
);

create table LISTVALS (
  LISTVAL_ID bigint not null primary key,
  LIST_ID integer,
  VAL varchar(1000),
  COST numeric(18, 4),
  IS_DEL smallint default 0 not null
);

create table OU_LICENCE_TYPE (
  STATUS varchar(10)
);
insert into OU_LICENCE_TYPE values ('S');

create table INFO (
  INFO_CODE varchar(63) not null,
  INFO_VAL varchar(8000)
);

set term ^ ;

-- The text of a list value.
create procedure LISTVAL_TEXT (LISTVAL_ID bigint)
returns (VAL varchar(1000))
as
begin
  for select VAL from LISTVALS where LISTVAL_ID = :LISTVAL_ID into :VAL do
    suspend;
end^

-- An argument as CALL_LOG writes it.
create function FX_ARG (V varchar(8000))
returns varchar(8000)
as
begin
  return coalesce(V, '<null>');
end^

-- Records a writing procedure's call and fails it when FX_FAIL says so.
create procedure FX_CALL (PROC_NAME varchar(63), FIRST_ARG varchar(8000), ARGS varchar(8000))
as
declare variable MSG varchar(1000);
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values (:PROC_NAME, :ARGS);
  for select MSG from FX_FAIL
      where PROC_NAME = :PROC_NAME and (ARG is null or ARG = :FIRST_ARG)
      into :MSG do
    exception E_DATA_ERROR MSG;
end^

set term ; ^
