-- Exam containers: the export procedures of the test container and the
-- blank-scan package. The (PATH, VALUE) procedures read FX_ROWS; the
-- metadata items and the media lists have tables of their own.

create table FX_EXAM_METADATA (
  SEQ integer not null,
  REF_ID bigint,
  REF_TYPE varchar(63),
  BLOB_DATA blob sub_type text
);

-- Media lists: KIND 1 for the variants' files, 2 for the questions' files.
create table FX_EXAM_FILES (
  KIND integer not null,
  SEQ integer not null,
  ID varchar(100)
);

set term ^ ;

create procedure UT_TEST_EXPORT_P0 (EXAM_ID bigint, USER_ID varchar(63))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('UT_TEST_EXPORT_P0', :EXAM_ID, FX_ARG(:EXAM_ID) || ';' || FX_ARG(:USER_ID));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'UT_TEST_EXPORT_P0'
      order by SEQ into :PATH, :VAL do
    suspend;
end^

create procedure UT_TEST_EXPORT_P1 (EXAM_ID bigint)
returns (REF_ID bigint, REF_TYPE varchar(63), BLOB_DATA blob sub_type text)
as
begin
  for select REF_ID, REF_TYPE, BLOB_DATA from FX_EXAM_METADATA order by SEQ
      into :REF_ID, :REF_TYPE, :BLOB_DATA do
    suspend;
end^

create procedure UT_TEST_EXPORT_FILES_V (EXAM_ID bigint)
returns (OBJ_ID varchar(100))
as
begin
  for select ID from FX_EXAM_FILES where KIND = 1 order by SEQ into :OBJ_ID do
    suspend;
end^

create procedure UT_TEST_EXPORT_FILES_Q (EXAM_ID bigint)
returns (METADATA_ID varchar(100))
as
begin
  for select ID from FX_EXAM_FILES where KIND = 2 order by SEQ into :METADATA_ID do
    suspend;
end^

create procedure UT_TEST_EXPORT_B0 (EXAM_ID bigint, USER_ID varchar(63))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('UT_TEST_EXPORT_B0', :EXAM_ID, FX_ARG(:EXAM_ID) || ';' || FX_ARG(:USER_ID));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'UT_TEST_EXPORT_B0'
      order by SEQ into :PATH, :VAL do
    suspend;
end^

set term ; ^
