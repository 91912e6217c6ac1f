-- The regional installation takes institutions' packages in: its root is an
-- object of its own, not the school's, and the package's tables start empty.
update LINKS set OBJ_ID = 9000 where PARENT_ID is null and OBJ_TYPE_ID = 111;
delete from LINKS where OBJ_ID <> 9000;
delete from OBJECTS;
delete from RES;
delete from LISTVALS;
delete from VALDT;
delete from VALD;
delete from VALF;
delete from VALI;
delete from VALL;
delete from VALR;
delete from VALS;
delete from VALT;
delete from VALA;
delete from VALM;
delete from ORDERS;
delete from ORDER_DATA;
delete from PERSON_MOVEMENTS;
delete from PLAN_SUBJECTS;
delete from PLAN_LOADS;
delete from PLAN_RESOURCES;
delete from CJ2_JOURNAL;
delete from SCHEDULE_ITEMS;
delete from CS_METADATA;

-- The school set keeps VALR's values as NUMERIC, which no package carries:
-- the region keeps them as the package does (it exports no VALR itself).
set term ^ ;
create or alter procedure EXPORT_VALR (A bigint)
returns (OBJ_ID bigint, PARAM_ID integer, VAL float, IS_DEL smallint)
as
begin
end^
set term ; ^
commit;
alter table VALR drop VAL;
alter table VALR add VAL float;
