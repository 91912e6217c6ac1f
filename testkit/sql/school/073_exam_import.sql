-- Exam import: the procedures the test content import and the blank import
-- call. Each records its arguments in CALL_LOG (through FX_CALL, so FX_FAIL
-- can make it fail) and returns a row with its item's id unless that id is
-- negative (the procedure refused the item). Inputs are named A_<name>,
-- apart from the output OBJ_ID, as Firebird requires. UT_TEST_IMPORT_P1_3 answers
-- the first VAL of FX_ROWS under its name (0 without one); MD0 answers the
-- stored text of FX_EXAM_BLOBS.

create table FX_EXAM_BLOBS (
  REF_ID bigint not null,
  REF_TYPE varchar(63),
  BLOB_DATA blob sub_type text
);

set term ^ ;

create procedure UT_TEST_IMPORT_P0 (A_USER_ID varchar(63), A_SOURCE_LEVEL integer, A_TEMPLATE_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_BLANK_TYPE integer, A_OBJ_NAME varchar(1000), A_IS_DS integer, A_IS_ACTIVE integer)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P0', :A_TEMPLATE_ID, FX_ARG(:A_USER_ID) || ';' || FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_TEMPLATE_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_BLANK_TYPE) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_IS_DS) || ';' || FX_ARG(:A_IS_ACTIVE));
  if (:A_TEMPLATE_ID is null or :A_TEMPLATE_ID >= 0) then
  begin
    OBJ_ID = :A_TEMPLATE_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P1 (A_USER_ID varchar(63), A_SOURCE_LEVEL integer, A_ID bigint, A_DATE_ADD timestamp, A_DATE_MODIFY timestamp, A_DATE_DEL timestamp, A_OBJ_NAME varchar(1000), A_STATE bigint, A_SUBJECT_ID bigint, A_STAGE_ID bigint, A_EXAM_DATE_START timestamp, A_EXAM_DATE_END timestamp, A_DURATION bigint, A_EXAM_DAY_TYPE bigint, A_C_CALC_MODE bigint, A_C_EXPERT_NUM bigint, A_C_DIFF_QUESTION bigint, A_C_DIFF_TOTAL bigint, A_METHOD_ID bigint, A_PLAN_METHOD_ID bigint, A_ATTEMPTS bigint, A_OWNER_ID bigint, A_H_LEVEL bigint, A_ORG_REF bigint, A_FLOW_MODE bigint, A_PAUSE_ENABLED bigint, A_EXPERT_ASSN_MODE bigint, A_BLANK_AB_ID bigint, A_BLANK_C_ID bigint, A_BLANK_EXT_ID bigint, A_BLANK_GEN_ID bigint, A_SCALE_N0 bigint, A_SCALE_NMIN bigint, A_SCALE_N4 bigint, A_SCALE_N5 bigint, A_SCALE_NMAX bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P1', :A_ID, FX_ARG(:A_USER_ID) || ';' || FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_ID) || ';' || FX_ARG(:A_DATE_ADD) || ';' || FX_ARG(:A_DATE_MODIFY) || ';' || FX_ARG(:A_DATE_DEL) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_STATE) || ';' || FX_ARG(:A_SUBJECT_ID) || ';' || FX_ARG(:A_STAGE_ID) || ';' || FX_ARG(:A_EXAM_DATE_START) || ';' || FX_ARG(:A_EXAM_DATE_END) || ';' || FX_ARG(:A_DURATION) || ';' || FX_ARG(:A_EXAM_DAY_TYPE) || ';' || FX_ARG(:A_C_CALC_MODE) || ';' || FX_ARG(:A_C_EXPERT_NUM) || ';' || FX_ARG(:A_C_DIFF_QUESTION) || ';' || FX_ARG(:A_C_DIFF_TOTAL) || ';' || FX_ARG(:A_METHOD_ID) || ';' || FX_ARG(:A_PLAN_METHOD_ID) || ';' || FX_ARG(:A_ATTEMPTS) || ';' || FX_ARG(:A_OWNER_ID) || ';' || FX_ARG(:A_H_LEVEL) || ';' || FX_ARG(:A_ORG_REF) || ';' || FX_ARG(:A_FLOW_MODE) || ';' || FX_ARG(:A_PAUSE_ENABLED) || ';' || FX_ARG(:A_EXPERT_ASSN_MODE) || ';' || FX_ARG(:A_BLANK_AB_ID) || ';' || FX_ARG(:A_BLANK_C_ID) || ';' || FX_ARG(:A_BLANK_EXT_ID) || ';' || FX_ARG(:A_BLANK_GEN_ID) || ';' || FX_ARG(:A_SCALE_N0) || ';' || FX_ARG(:A_SCALE_NMIN) || ';' || FX_ARG(:A_SCALE_N4) || ';' || FX_ARG(:A_SCALE_N5) || ';' || FX_ARG(:A_SCALE_NMAX));
  if (:A_ID is null or :A_ID >= 0) then
  begin
    OBJ_ID = :A_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P1_2 (A_EXAM_ID bigint, A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OU_ID bigint, A_D1 timestamp, A_D2 timestamp)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P1_2', :A_OBJ_ID, FX_ARG(:A_EXAM_ID) || ';' || FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_OU_ID) || ';' || FX_ARG(:A_D1) || ';' || FX_ARG(:A_D2));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P2 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_SUBJECT_ID bigint, A_STAGE_ID integer, A_METHOD_ID integer, A_OBJ_NAME varchar(1000), A_IS_AUTO integer, A_STR_HASH varchar(1000))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P2', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_SUBJECT_ID) || ';' || FX_ARG(:A_STAGE_ID) || ';' || FX_ARG(:A_METHOD_ID) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_IS_AUTO) || ';' || FX_ARG(:A_STR_HASH));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P2_1 (A_SOURCE_LEVEL integer, A_STRUCT_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_TYPE_ID integer, A_ORDER integer, A_LEVEL integer, A_SCORE integer, A_CHARSET_ID integer, A_NOTES varchar(1000))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P2_1', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_STRUCT_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_TYPE_ID) || ';' || FX_ARG(:A_ORDER) || ';' || FX_ARG(:A_LEVEL) || ';' || FX_ARG(:A_SCORE) || ';' || FX_ARG(:A_CHARSET_ID) || ';' || FX_ARG(:A_NOTES));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P3 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OBJ_NAME varchar(1000), A_N_LEVELS integer, A_OWNER_LEVEL integer, A_OWNER_ID bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P3', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_N_LEVELS) || ';' || FX_ARG(:A_OWNER_LEVEL) || ';' || FX_ARG(:A_OWNER_ID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P3_1 (A_SOURCE_LEVEL integer, A_CODING_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_PARENT_ID bigint, A_OBJ_NAME varchar(1000), A_ORDER integer, A_N_LEVEL integer)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P3_1', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_CODING_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_PARENT_ID) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_ORDER) || ';' || FX_ARG(:A_N_LEVEL));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P3_2 (A_SOURCE_LEVEL integer, A_CODING_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_STAGE_ID bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P3_2', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_CODING_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_STAGE_ID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P3_3 (A_SOURCE_LEVEL integer, A_CODING_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_SUBJECT_ID bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P3_3', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_CODING_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_SUBJECT_ID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P4 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_SECTION_ID bigint, A_OBJ_NAME varchar(1000), A_PARENT_ID bigint, A_ORDER integer, A_TYPE integer, A_SCORE integer, A_TIME_LIMIT integer, A_METADATA_ID varchar(1000), A_FLAGS integer, A_CHARSET_ID integer, A_LEVEL integer)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P4', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_SECTION_ID) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_PARENT_ID) || ';' || FX_ARG(:A_ORDER) || ';' || FX_ARG(:A_TYPE) || ';' || FX_ARG(:A_SCORE) || ';' || FX_ARG(:A_TIME_LIMIT) || ';' || FX_ARG(:A_METADATA_ID) || ';' || FX_ARG(:A_FLAGS) || ';' || FX_ARG(:A_CHARSET_ID) || ';' || FX_ARG(:A_LEVEL));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P4_1 (A_SOURCE_LEVEL integer, A_QUESTION_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OBJ_NAME varchar(1000), A_ORDER integer, A_A_LEVEL integer, A_F_ORDER integer, A_SIGNATURE varchar(1000))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P4_1', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_QUESTION_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_ORDER) || ';' || FX_ARG(:A_A_LEVEL) || ';' || FX_ARG(:A_F_ORDER) || ';' || FX_ARG(:A_SIGNATURE));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P5 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OBJ_NAME varchar(1000), A_STRUCT_ID bigint, A_MASTER_ED_ID bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P5', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_STRUCT_ID) || ';' || FX_ARG(:A_MASTER_ED_ID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P5_1 (A_SOURCE_LEVEL integer, A_TEST_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_OBJ_NAME varchar(1000), A_NUM integer, A_MASTER_ED_ID bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P5_1', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_TEST_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_NUM) || ';' || FX_ARG(:A_MASTER_ED_ID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P5_2 (A_SOURCE_LEVEL integer, A_VARIANT_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_POINT_ID bigint, A_QUESTION_ID bigint, A_ORDER integer)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P5_2', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_VARIANT_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_POINT_ID) || ';' || FX_ARG(:A_QUESTION_ID) || ';' || FX_ARG(:A_ORDER));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P6 (A_SOURCE_LEVEL integer, A_EXAM_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_VARIANT_ID bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P6', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_EXAM_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_VARIANT_ID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P10 (A_SOURCE_LEVEL integer, A_EXAM_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_PERSON_ID bigint, A_LOCAL_ID varchar(1000), A_BLANKS_PRINTED integer, A_OU_ID bigint, A_AREA_ID bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P10', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_EXAM_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_PERSON_ID) || ';' || FX_ARG(:A_LOCAL_ID) || ';' || FX_ARG(:A_BLANKS_PRINTED) || ';' || FX_ARG(:A_OU_ID) || ';' || FX_ARG(:A_AREA_ID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P11X (A_SOURCE_LEVEL integer, A_EXAM_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_TEACHER_ID bigint, A_ORG_ID bigint, A_USERNAME varchar(1000), A_PASSWORD varchar(1000), A_IS_ACTIVE integer, A_NAME_LAST varchar(1000), A_NAME_FIRST varchar(1000), A_NAME_MID varchar(1000))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P11X', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_EXAM_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_TEACHER_ID) || ';' || FX_ARG(:A_ORG_ID) || ';' || FX_ARG(:A_USERNAME) || ';' || FX_ARG(:A_PASSWORD) || ';' || FX_ARG(:A_IS_ACTIVE) || ';' || FX_ARG(:A_NAME_LAST) || ';' || FX_ARG(:A_NAME_FIRST) || ';' || FX_ARG(:A_NAME_MID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P11 (A_SOURCE_LEVEL integer, A_EXAM_ID bigint, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_EXPERT_ID bigint, A_ROLE integer, A_SECOND_CHECK integer)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P11', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_EXAM_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_EXPERT_ID) || ';' || FX_ARG(:A_ROLE) || ';' || FX_ARG(:A_SECOND_CHECK));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P7 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_VAR_ID bigint, A_OBJ_NAME varchar(1000), A_FILE_HASH varchar(1000), A_CONTENT_TYPE varchar(1000), A_ATTR_MASK bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P7', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_VAR_ID) || ';' || FX_ARG(:A_OBJ_NAME) || ';' || FX_ARG(:A_FILE_HASH) || ';' || FX_ARG(:A_CONTENT_TYPE) || ';' || FX_ARG(:A_ATTR_MASK));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_MD1 (A_SOURCE_LEVEL integer, A_REF_ID bigint, A_REF_TYPE varchar(1000), A_DATA blob sub_type text)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_MD1', :A_REF_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_REF_ID) || ';' || FX_ARG(:A_REF_TYPE) || ';' || FX_ARG(cast(:A_DATA as varchar(8000))));
  if (:A_REF_ID is null or :A_REF_ID >= 0) then
  begin
    OBJ_ID = :A_REF_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_B1 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_EXAM_ID bigint, A_PPE_ID bigint, A_ROOM_ID bigint, A_USER_ID bigint, A_N_PAGES integer, A_STATE_ID integer, A_IP_INFO varchar(1000))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_B1', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_EXAM_ID) || ';' || FX_ARG(:A_PPE_ID) || ';' || FX_ARG(:A_ROOM_ID) || ';' || FX_ARG(:A_USER_ID) || ';' || FX_ARG(:A_N_PAGES) || ';' || FX_ARG(:A_STATE_ID) || ';' || FX_ARG(:A_IP_INFO));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_B2 (A_SOURCE_LEVEL integer, A_OBJ_ID bigint, A_T1 timestamp, A_T2 timestamp, A_T3 timestamp, A_PACKAGE_ID bigint, A_TYPE bigint, A_SIDE integer, A_PARENT_ID bigint, A_FILE_ID varchar(1000), A_HASH varchar(1000), A_BC1 varchar(1000), A_BC2 varchar(1000), A_BC3 varchar(1000), A_STATE_ID integer, A_STATION_ID varchar(1000), A_USER_ID bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_B2', :A_OBJ_ID, FX_ARG(:A_SOURCE_LEVEL) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_T1) || ';' || FX_ARG(:A_T2) || ';' || FX_ARG(:A_T3) || ';' || FX_ARG(:A_PACKAGE_ID) || ';' || FX_ARG(:A_TYPE) || ';' || FX_ARG(:A_SIDE) || ';' || FX_ARG(:A_PARENT_ID) || ';' || FX_ARG(:A_FILE_ID) || ';' || FX_ARG(:A_HASH) || ';' || FX_ARG(:A_BC1) || ';' || FX_ARG(:A_BC2) || ';' || FX_ARG(:A_BC3) || ';' || FX_ARG(:A_STATE_ID) || ';' || FX_ARG(:A_STATION_ID) || ';' || FX_ARG(:A_USER_ID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_B3 (A_OBJ_ID bigint, A_NEXT_ID bigint)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_B3', :A_OBJ_ID, FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_NEXT_ID));
  if (:A_OBJ_ID is null or :A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_IMPORT_P1_3 (EXAM_ID bigint, "METHOD" integer)
returns (N_OU integer)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_P1_3', :EXAM_ID, FX_ARG(:EXAM_ID) || ';' || FX_ARG(:"METHOD"));
  N_OU = coalesce((select first 1 cast(VAL as integer) from FX_ROWS
    where PROC_NAME = 'UT_TEST_IMPORT_P1_3' order by SEQ), 0);
  suspend;
end^

create procedure UT_TEST_IMPORT_MD0 (SOURCE_LEVEL integer, REF_ID bigint, REF_TYPE varchar(1000))
returns (BLOB_DATA blob sub_type text)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_MD0', :REF_ID,
    FX_ARG(:SOURCE_LEVEL) || ';' || FX_ARG(:REF_ID) || ';' || FX_ARG(:REF_TYPE));
  for select BLOB_DATA from FX_EXAM_BLOBS where REF_ID = :REF_ID and REF_TYPE = :REF_TYPE
      into :BLOB_DATA do
    suspend;
end^

create procedure UT_TEST_IMPORT_B0 (USER_ID varchar(63), SOURCE_LEVEL integer, ID bigint)
returns (RESULT integer)
as
begin
  execute procedure FX_CALL('UT_TEST_IMPORT_B0', :USER_ID,
    FX_ARG(:USER_ID) || ';' || FX_ARG(:SOURCE_LEVEL) || ';' || FX_ARG(:ID));
  RESULT = 1;
  suspend;
end^

set term ; ^
