-- What the pupil register's queue relay reads of a preschool database.
create table LINKS (
  LINK_ID bigint not null primary key,
  OBJ_ID bigint not null,
  PARENT_ID bigint,
  OBJ_TYPE_ID integer not null,
  EXT_OBJ_ID bigint,
  DATE_DEL timestamp
);
create table VALS (OBJ_ID bigint not null, PARAM_ID integer not null, SVAL varchar(1000),
  IS_DEL smallint default 0 not null);
create table VALL (OBJ_ID bigint not null, PARAM_ID integer not null, LISTVAL_ID bigint,
  IS_DEL smallint default 0 not null);
create table VALD (OBJ_ID bigint not null, PARAM_ID integer not null, VAL date,
  IS_DEL smallint default 0 not null);
create table LISTVALS (LISTVAL_ID bigint not null primary key, VAL varchar(1000));
-- Addresses by kind (103 actual, 111 registration) and object.
create table FX_ADR (KIND integer not null, OBJ_ID bigint not null, VAL varchar(500));

set term ^ ;

create procedure LISTVAL_TEXT (LISTVAL_ID bigint)
returns (VAL varchar(1000))
as
begin
  for select VAL from LISTVALS where LISTVAL_ID = :LISTVAL_ID into :VAL do
    suspend;
end^

create procedure ADR_GET (KIND integer, OBJ_ID bigint)
returns (VAL varchar(500))
as
begin
  for select VAL from FX_ADR where KIND = :KIND and OBJ_ID = :OBJ_ID into :VAL do
    suspend;
end^

set term ; ^
