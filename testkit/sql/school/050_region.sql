-- The regional replication upload: the 18 replicated tables with their
-- type and parameter flags, and the four procedures the upload calls.

create table TYPES (
  TYPE_ID integer not null primary key,
  FOR_REPL_UP smallint default 0 not null,
  FOR_REPL_DOWN smallint default 0 not null
);

create table PARAMS (
  PARAM_ID integer not null primary key,
  TYPE_ID integer not null,
  FOR_REPL_UP smallint default 0 not null
);

-- A column of every kind the packages type.
create table OBJECTS (
  OBJ_ID bigint not null primary key,
  TYPE_ID integer not null,
  C_SMALL smallint,
  C_INT integer,
  C_BIG bigint,
  C_FLOAT float,
  C_DOUBLE double precision,
  C_NUM numeric(15, 2),
  C_DATE date,
  C_TIME time,
  C_TS timestamp,
  C_CHAR char(3),
  C_TEXT varchar(200),
  C_BOOL boolean,
  C_MEMO blob sub_type text,
  DATE_MODIFY timestamp
);

alter table LINKS add DATE_MODIFY timestamp;
alter table VALL add DATE_MODIFY timestamp;
alter table VALS add XVAL blob sub_type text;
alter table VALS add DATE_MODIFY timestamp;

create table VALA (OBJ_ID bigint not null, PARAM_ID integer not null, VAL varchar(100),
  DATE_MODIFY timestamp);
create table VALB (OBJ_ID bigint not null, PARAM_ID integer not null, VAL blob sub_type text,
  DATE_MODIFY timestamp);
create table VALD (OBJ_ID bigint not null, PARAM_ID integer not null, VAL date,
  DATE_MODIFY timestamp);
create table VALDT (OBJ_ID bigint not null, PARAM_ID integer not null, VAL timestamp,
  DATE_MODIFY timestamp);
create table VALF (OBJ_ID bigint not null, PARAM_ID integer not null, VAL double precision,
  DATE_MODIFY timestamp);
create table VALI (OBJ_ID bigint not null, PARAM_ID integer not null, VAL integer,
  DATE_MODIFY timestamp);
create table VALR (OBJ_ID bigint not null, PARAM_ID integer not null, VAL numeric(18, 4),
  DATE_MODIFY timestamp);
create table VALT (OBJ_ID bigint not null, PARAM_ID integer not null, VAL time,
  DATE_MODIFY timestamp);

create table PLAN_SUBJECTS (OBJ_ID bigint not null, NAME varchar(100), DATE_MODIFY timestamp);
create table PLAN_LOADS (OBJ_ID bigint not null, HOURS integer, DATE_MODIFY timestamp);
create table PLAN_RESOURCES (OBJ_ID bigint not null, NAME varchar(100), DATE_MODIFY timestamp);
create table ORDERS (OBJ_ID bigint not null, NUM varchar(20), DATE_MODIFY timestamp);
create table ORDER_DATA (OBJ_ID bigint not null, NAME varchar(100), DATE_MODIFY timestamp);
create table PERSON_MOVEMENTS (OBJ_ID bigint not null, NAME varchar(100),
  DATE_MODIFY timestamp);

-- What REGION_SERIALIZE_TM returns: TM (null: the DT it was given) and
-- CURRENT_TM (null: now).
create table FX_REGION_TM (
  TM timestamp,
  CURRENT_TM timestamp
);

-- Rows REGION_SERIALIZE_TM adds to PERSON_MOVEMENTS in a transaction of its
-- own, committed while the caller's selection is under way.
create table FX_LATE_ROWS (
  OBJ_ID bigint not null,
  DATE_MODIFY timestamp not null
);

set term ^ ;

create procedure REGION_SERIALIZE_PRE
as
begin
  execute procedure FX_CALL('REGION_SERIALIZE_PRE', null, '');
end^

create procedure REGION_SERIALIZE_TM (DT timestamp)
returns (TM timestamp, CURRENT_TM timestamp)
as
declare variable LATE_ID bigint;
declare variable LATE_DM timestamp;
begin
  execute procedure FX_CALL('REGION_SERIALIZE_TM', null, FX_ARG(cast(:DT as varchar(30))));
  TM = :DT;
  CURRENT_TM = current_timestamp;
  select first 1 coalesce(TM, :DT), coalesce(CURRENT_TM, current_timestamp) from FX_REGION_TM
    into :TM, :CURRENT_TM;
  for select OBJ_ID, DATE_MODIFY from FX_LATE_ROWS into :LATE_ID, :LATE_DM do
    in autonomous transaction do
      insert into PERSON_MOVEMENTS (OBJ_ID, NAME, DATE_MODIFY) values (:LATE_ID, 'поздняя', :LATE_DM);
  suspend;
end^

create procedure REGION_APPLY_TIMEMARK (TM timestamp)
as
begin
  execute procedure FX_CALL('REGION_APPLY_TIMEMARK', cast(:TM as varchar(30)),
    FX_ARG(cast(:TM as varchar(30))));
end^

create procedure PROCESS_VERIFY (P integer = null)
as
begin
  execute procedure FX_CALL('PROCESS_VERIFY', :P, FX_ARG(:P));
end^

set term ; ^
