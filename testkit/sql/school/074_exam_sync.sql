-- Exam synchronisation. Regional side: the list of an institution's tests
-- (FX_EXAM_LIST) and the member and expert statements of the uploads,
-- which record their arguments and return a row unless the id is negative.
-- Each member and expert statement first updates FX_EXAM_GATE's row, so a
-- test that holds that row's lock holds the job at its first statement.

create table FX_EXAM_LIST (
  SEQ integer not null,
  EXAM_ID bigint,
  DATE_MODIFY timestamp
);

create table FX_EXAM_GATE (N integer not null);
insert into FX_EXAM_GATE values (0);

set term ^ ;

create procedure UT_EXAMS_LIST_REG (OU_ID integer, A_EXAM_ID bigint)
returns (EXAM_ID bigint, DATE_MODIFY timestamp)
as
begin
  execute procedure FX_CALL('UT_EXAMS_LIST_REG', :OU_ID, FX_ARG(:OU_ID) || ';' || FX_ARG(:A_EXAM_ID));
  for select EXAM_ID, DATE_MODIFY from FX_EXAM_LIST
      where :A_EXAM_ID is null or EXAM_ID = :A_EXAM_ID order by SEQ
      into :EXAM_ID, :DATE_MODIFY do
    suspend;
end^

create procedure UT_TEST_SYNC_MEMBER (A_EXAM_ID bigint, A_OU_ID integer, A_OBJ_ID bigint, A_DATE_ADD timestamp, A_DATE_MODIFY timestamp, A_DATE_DEL timestamp, A_PERSON_ID bigint, A_LOCAL_ID varchar(1000), A_BLANKS_PRINTED integer, A_LEVEL_ID integer)
returns (OBJ_ID bigint)
as
begin
  update FX_EXAM_GATE set N = N + 1;
  execute procedure FX_CALL('UT_TEST_SYNC_MEMBER', :A_OBJ_ID, FX_ARG(:A_EXAM_ID) || ';' || FX_ARG(:A_OU_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_DATE_ADD) || ';' || FX_ARG(:A_DATE_MODIFY) || ';' || FX_ARG(:A_DATE_DEL) || ';' || FX_ARG(:A_PERSON_ID) || ';' || FX_ARG(:A_LOCAL_ID) || ';' || FX_ARG(:A_BLANKS_PRINTED) || ';' || FX_ARG(:A_LEVEL_ID));
  if (:A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

create procedure UT_TEST_SYNC_EXPERT (A_EXAM_ID bigint, A_OU_ID integer, A_OBJ_ID bigint, A_DATE_ADD timestamp, A_DATE_MODIFY timestamp, A_DATE_DEL timestamp, A_PERSON_ID bigint, A_ROLE_ID integer, A_SECOND_CHECK integer, A_TEACHER_ID bigint, A_ORG_ID bigint, A_USERNAME varchar(1000), A_PASSWORD varchar(1000), A_IS_ACTIVE integer, A_NAME_LAST varchar(1000), A_NAME_FIRST varchar(1000), A_NAME_MID varchar(1000), A_DATE_ADD2 timestamp, A_DATE_MODIFY2 timestamp, A_DATE_DEL2 timestamp)
returns (OBJ_ID bigint)
as
begin
  update FX_EXAM_GATE set N = N + 1;
  execute procedure FX_CALL('UT_TEST_SYNC_EXPERT', :A_OBJ_ID, FX_ARG(:A_EXAM_ID) || ';' || FX_ARG(:A_OU_ID) || ';' || FX_ARG(:A_OBJ_ID) || ';' || FX_ARG(:A_DATE_ADD) || ';' || FX_ARG(:A_DATE_MODIFY) || ';' || FX_ARG(:A_DATE_DEL) || ';' || FX_ARG(:A_PERSON_ID) || ';' || FX_ARG(:A_ROLE_ID) || ';' || FX_ARG(:A_SECOND_CHECK) || ';' || FX_ARG(:A_TEACHER_ID) || ';' || FX_ARG(:A_ORG_ID) || ';' || FX_ARG(:A_USERNAME) || ';' || FX_ARG(:A_PASSWORD) || ';' || FX_ARG(:A_IS_ACTIVE) || ';' || FX_ARG(:A_NAME_LAST) || ';' || FX_ARG(:A_NAME_FIRST) || ';' || FX_ARG(:A_NAME_MID) || ';' || FX_ARG(:A_DATE_ADD2) || ';' || FX_ARG(:A_DATE_MODIFY2) || ';' || FX_ARG(:A_DATE_DEL2));
  if (:A_OBJ_ID >= 0) then
  begin
    OBJ_ID = :A_OBJ_ID;
    suspend;
  end
end^

-- Institution side: the local participants and experts as (PATH, VALUE) rows.
create procedure UT_TEST_EXPORT_LOCAL (EXAM_ID bigint)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('UT_TEST_EXPORT_LOCAL', :EXAM_ID, FX_ARG(:EXAM_ID));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'UT_TEST_EXPORT_LOCAL'
      order by SEQ into :PATH, :VAL do
    suspend;
end^

set term ; ^
