-- The demo's tests: what the export procedures of a school database give
-- for one test (id 1001), read from two small tables, and import procedures
-- that accept what they are given.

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
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 8, 'exam:ou', null);
-- The lists an import requires, empty in the demo.
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 9, 'templates', null);
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 10, 'structures', null);
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 11, 'coding', null);
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 12, 'questions', null);
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 13, 'tests', null);
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 14, 'variants', null);
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 15, 'person_assn', null);
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 16, 'experts', null);
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 17, 'expert_assn', null);
insert into DEMO_EXAM_ROWS values ('UT_TEST_EXPORT_P0', 1001, 18, 'files', null);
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

-- The import procedures of the demo: each accepts its item (answers its id)
-- and keeps nothing; a real school database stores what they receive.
set term ^ ;

create procedure UT_TEST_IMPORT_P0 (A_USER_ID varchar(63), A_SOURCE_LEVEL integer, A_TEMPLATE_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_BLANK_TYPE integer, A_OBJ_NAME varchar(1000), A_IS_DS integer, A_IS_ACTIVE integer)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_TEMPLATE_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P1 (A_USER_ID varchar(63), A_SOURCE_LEVEL integer, A_ID bigint, A_DATE_ADD timestamp, A_DATE_MODIFY timestamp, A_DATE_DEL timestamp, A_OBJ_NAME varchar(1000), A_STATE bigint, A_SUBJECT_ID bigint, A_STAGE_ID bigint, A_EXAM_DATE_START timestamp, A_EXAM_DATE_END timestamp, A_DURATION bigint, A_EXAM_DAY_TYPE bigint, A_C_CALC_MODE bigint, A_C_EXPERT_NUM bigint, A_C_DIFF_QUESTION bigint, A_C_DIFF_TOTAL bigint, A_METHOD_ID bigint, A_PLAN_METHOD_ID bigint, A_ATTEMPTS bigint, A_OWNER_ID bigint, A_H_LEVEL bigint, A_ORG_REF bigint, A_FLOW_MODE bigint, A_PAUSE_ENABLED bigint, A_EXPERT_ASSN_MODE bigint, A_BLANK_AB_ID bigint, A_BLANK_C_ID bigint, A_BLANK_EXT_ID bigint, A_BLANK_GEN_ID bigint, A_SCALE_N0 bigint, A_SCALE_NMIN bigint, A_SCALE_N4 bigint, A_SCALE_N5 bigint, A_SCALE_NMAX bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P1_2 (A_EXAM_ID bigint, A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OU_ID bigint, A_D1 timestamp, A_D2 timestamp)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P2 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_SUBJECT_ID bigint, A_STAGE_ID integer, A_METHOD_ID integer, A_OBJ_NAME varchar(1000), A_IS_AUTO integer, A_STR_HASH varchar(1000))
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P2_1 (A_SOURCE_LEVEL integer, A_STRUCT_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_TYPE_ID integer, A_ORDER integer, A_LEVEL integer, A_SCORE integer, A_CHARSET_ID integer, A_NOTES varchar(1000))
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P3 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OBJ_NAME varchar(1000), A_N_LEVELS integer, A_OWNER_LEVEL integer, A_OWNER_ID bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P3_1 (A_SOURCE_LEVEL integer, A_CODING_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_PARENT_ID bigint, A_OBJ_NAME varchar(1000), A_ORDER integer, A_N_LEVEL integer)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P3_2 (A_SOURCE_LEVEL integer, A_CODING_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_STAGE_ID bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P3_3 (A_SOURCE_LEVEL integer, A_CODING_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_SUBJECT_ID bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P4 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_SECTION_ID bigint, A_OBJ_NAME varchar(1000), A_PARENT_ID bigint, A_ORDER integer, A_TYPE integer, A_SCORE integer, A_TIME_LIMIT integer, A_METADATA_ID varchar(1000), A_FLAGS integer, A_CHARSET_ID integer, A_LEVEL integer)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P4_1 (A_SOURCE_LEVEL integer, A_QUESTION_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OBJ_NAME varchar(1000), A_ORDER integer, A_A_LEVEL integer, A_F_ORDER integer, A_SIGNATURE varchar(1000))
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P5 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OBJ_NAME varchar(1000), A_STRUCT_ID bigint, A_MASTER_ED_ID bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P5_1 (A_SOURCE_LEVEL integer, A_TEST_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OBJ_NAME varchar(1000), A_NUM integer, A_MASTER_ED_ID bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P5_2 (A_SOURCE_LEVEL integer, A_VARIANT_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_POINT_ID bigint, A_QUESTION_ID bigint, A_ORDER integer)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P6 (A_SOURCE_LEVEL integer, A_EXAM_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_VARIANT_ID bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P10 (A_SOURCE_LEVEL integer, A_EXAM_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_PERSON_ID bigint, A_LOCAL_ID varchar(1000), A_BLANKS_PRINTED integer, A_OU_ID bigint, A_AREA_ID bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P11X (A_SOURCE_LEVEL integer, A_EXAM_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_TEACHER_ID bigint, A_ORG_ID bigint, A_USERNAME varchar(1000), A_PASSWORD varchar(1000), A_IS_ACTIVE integer, A_NAME_LAST varchar(1000), A_NAME_FIRST varchar(1000), A_NAME_MID varchar(1000))
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P11 (A_SOURCE_LEVEL integer, A_EXAM_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_EXPERT_ID bigint, A_ROLE integer, A_SECOND_CHECK integer)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P7 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_VAR_ID bigint, A_OBJ_NAME varchar(1000), A_FILE_HASH varchar(1000), A_CONTENT_TYPE varchar(1000), A_ATTR_MASK bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_MD1 (A_SOURCE_LEVEL integer, A_REF_ID bigint, A_REF_TYPE varchar(1000), A_DATA blob sub_type text)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_REF_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_B1 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_EXAM_ID bigint, A_PPE_ID bigint, A_ROOM_ID bigint, A_USER_ID bigint, A_N_PAGES integer, A_STATE_ID integer, A_IP_INFO varchar(1000))
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_B2 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_PACKAGE_ID bigint, A_TYPE bigint, A_SIDE integer, A_PARENT_ID bigint, A_FILE_ID varchar(1000), A_HASH varchar(1000), A_BC1 varchar(1000), A_BC2 varchar(1000), A_BC3 varchar(1000), A_STATE_ID integer, A_STATION_ID varchar(1000), A_USER_ID bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_B3 (A_OBJ_ID bigint, A_NEXT_ID bigint)
returns (OBJ_ID bigint)
as
begin
  OBJ_ID = :A_OBJ_ID;
  suspend;
end^

create procedure UT_TEST_IMPORT_P1_3 (EXAM_ID bigint, "METHOD" integer)
returns (N_OU integer)
as
begin
  N_OU = 0;
  suspend;
end^

create procedure UT_TEST_IMPORT_MD0 (SOURCE_LEVEL integer, REF_ID bigint, REF_TYPE varchar(1000))
returns (BLOB_DATA blob sub_type text)
as
begin
  for select BLOB_DATA from DEMO_EXAM_METADATA where REF_ID = :REF_ID and REF_TYPE = :REF_TYPE
      into :BLOB_DATA do
    suspend;
end^

create procedure UT_TEST_IMPORT_B0 (USER_ID varchar(63), SOURCE_LEVEL integer, ID bigint)
returns (RESULT integer)
as
begin
  RESULT = 1;
  suspend;
end^

set term ; ^

-- The demo user reaches the tests.
insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, 'app.test_plan', 1);
insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, 'app.test_scan', 1);
