-- The demo's tests: what the export procedures of a school database give
-- for one test (id 1001), read from two small tables.

create table DEMO_EXAM_ROWS (
  PROC_NAME varchar(63) not null,
  EXAM_ID bigint not null,
  SEQ integer not null,
  PATH varchar(250),
  VAL varchar(8000)
);

create table DEMO_EXAM_METADATA (
  EXAM_ID bigint not null,
  REF_ID bigint not null,
  REF_TYPE varchar(63),
  BLOB_DATA blob sub_type text
);

insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 1, 'content:owner_id', '1');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 2, 'content:level', '2');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 3, 'exam:id', '1001');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 4, 'exam:obj_name', 'Демонстрационное тестирование по математике');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 5, 'exam:h_level', '2');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 6, 'exam:date_add', '2026-01-12T09:00:00Z');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 7, 'exam:date_modify', '2026-01-12T09:00:00Z');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_B0', 1001, 1, 'content:owner_id', '1');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_B0', 1001, 2, 'content:level', '2');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_B0', 1001, 3, 'exam:id', '1001');
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_B0', 1001, 4, 'exam:h_level', '2');
insert into DEMO_EXAM_METADATA values (1001, 1, 'question', 'Сколько будет 2 + 2?');

set term ^ ;

create procedure UT_TEST_EXPORT_P0 (EXAM_ID bigint, USER_ID varchar(63))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from DEMO_EXAM_ROWS
      where PROC_NAME = 'UT_TEST_EXPORT_P0' and EXAM_ID = :EXAM_ID order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure UT_TEST_EXPORT_P1 (EXAM_ID bigint)
returns (REF_ID bigint, REF_TYPE varchar(63), BLOB_DATA blob sub_type text)
as
begin
  for select REF_ID, REF_TYPE, BLOB_DATA from DEMO_EXAM_METADATA where EXAM_ID = :EXAM_ID
      into :REF_ID, :REF_TYPE, :BLOB_DATA do
    suspend;
end^

create procedure UT_TEST_EXPORT_FILES_V (EXAM_ID bigint)
returns (OBJ_ID varchar(100))
as
begin
  if (1 = 0) then suspend;
end^

create procedure UT_TEST_EXPORT_FILES_Q (EXAM_ID bigint)
returns (METADATA_ID varchar(100))
as
begin
  if (1 = 0) then suspend;
end^

create procedure UT_TEST_EXPORT_B0 (EXAM_ID bigint, USER_ID varchar(63))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from DEMO_EXAM_ROWS
      where PROC_NAME = 'UT_TEST_EXPORT_B0' and EXAM_ID = :EXAM_ID order by SEQ
      into :PATH, :VAL do
    suspend;
end^

set term ; ^

-- The demo user reaches the tests.
insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, 'app.test_plan', 1);
insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, 'app.test_scan', 1);
