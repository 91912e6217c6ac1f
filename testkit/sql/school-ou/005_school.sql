-- The school set's shared objects as the institution package meets them
-- (the tests' copy: the demo database has the school set's own, and
-- 010_institution_package.sql adds what the package needs to either).

create table FX_ROWS (
  PROC_NAME varchar(63) not null,
  SEQ integer not null,
  PATH varchar(250),
  VAL varchar(8000)
);

create table FX_FAIL (
  PROC_NAME varchar(63) not null,
  ARG varchar(8000),
  MSG varchar(1000) default 'Ошибка данных' not null
);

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

create table LISTVALS (
  LISTVAL_ID bigint not null primary key,
  LIST_ID integer,
  VAL varchar(1000),
  COST numeric(18, 4),
  IS_DEL smallint default 0 not null
);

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

create table CJ2_JOURNAL (
  OBJ_ID bigint not null primary key,
  CHAT_ID varchar(1000),
  CHAT_TIMEMARK timestamp
);

create table OU_LICENCE_TYPE (
  STATUS varchar(10)
);
insert into OU_LICENCE_TYPE values ('S');

set term ^ ;

create function FX_ARG (V varchar(8000))
returns varchar(8000)
as
begin
  return coalesce(V, '<null>');
end^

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
