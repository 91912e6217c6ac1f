-- The city portal export: its (PATH, VALUE) procedures, the lesson files,
-- the social-network codes (VALS.VAL) and the institution's identification.
-- Every DC_PORTAL_* procedure records its call (arguments joined by ";") and
-- returns the FX_ROWS rows of its own name; FX_FAIL makes it raise.

-- Lesson files: DELETED 0 rows are listed by DC_PORTAL_LESSON_FILES, 1 by
-- DC_PORTAL_LESSON_FILES_DELETE.
create table FX_LESSON_FILES (
  LESSON_ID bigint,
  BLOB_ID bigint,
  FILE_NAME varchar(250),
  FILE_TYPE integer,
  DELETED smallint default 0 not null
);

set term ^ ;

create procedure FX_PORTAL_ROWS (PROC_NAME varchar(63), ARGS varchar(8000))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL(:PROC_NAME, null, :ARGS);
  for select PATH, VAL from FX_ROWS where PROC_NAME = :PROC_NAME order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_INSTITUTION (ID1 varchar(40), DATE_TO date)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_INSTITUTION',
      FX_ARG(:ID1) || ';' || FX_ARG(:DATE_TO)) into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_PERSONS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_PERSONS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_PERSONS_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_PERSONS_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_REPRESENTATIVES (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_REPRESENTATIVES', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_REPS__DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_REPS__DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_EDUCATION (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_EDUCATION', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_EDUCATION_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_EDUCATION_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_JOB (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_JOB', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_JOB_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_JOB_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_TEACHERS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_TEACHERS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_TEACHERS_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_TEACHERS_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SUBJECTS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SUBJECTS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SUBJECTS_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SUBJECTS_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_TEACHER_TO_SUBJECTS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_TEACHER_TO_SUBJECTS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_TTS__DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_TTS__DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_PERIODS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_PERIODS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_PERIODS_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_PERIODS_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_GROUPS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_GROUPS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_GROUPS_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_GROUPS_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_EDUCATION_GROUPS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_EDUCATION_GROUPS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_EDUCATION_GR_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_EDUCATION_GR_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_CONTENT (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_CONTENT', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_CONTENT_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_CONTENT_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_MEETINGS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_MEETINGS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_MEETINGS_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_MEETINGS_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_LESSONS_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_LESSONS_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_MEETING_MEMBERS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_MEETING_MEMBERS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_MEETING_MM_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_MEETING_MM_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_TASKS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_TASKS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_TASKS_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_TASKS_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_CONTENT_TASKS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_CONTENT_TASKS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_CONTENT_TASKS_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_CONTENT_TASKS_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_ESTIMATES (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_ESTIMATES', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_ESTIMATES_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_ESTIMATES_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SCHEDULES (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SCHEDULES', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SCHEDULES_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SCHEDULES_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SCHEDULES_SUBJECTS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SCHEDULES_SUBJECTS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SCHEDULES_SUBJ_DEL (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SCHEDULES_SUBJ_DEL', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SCHEDULES_GROUPS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SCHEDULES_GROUPS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SCHEDULES_GROUPS_DEL (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SCHEDULES_GROUPS_DEL', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SCHEDULES_TEACHERS (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SCHEDULES_TEACHERS', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_SCHEDULES_TEACH_DEL (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_SCHEDULES_TEACH_DEL', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_PORTFOLIO (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_PORTFOLIO', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_PORTFOLIO_DELETE (DATE_FROM timestamp, DATE_TO timestamp, ID1 varchar(40),
  ID2 varchar(40), COPP integer = 0)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_PORTAL_PORTFOLIO_DELETE', FX_ARG(:DATE_FROM) || ';' ||
      FX_ARG(:DATE_TO) || ';' || FX_ARG(:ID1) || ';' || FX_ARG(:ID2) || ';' || :COPP)
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_PORTAL_LESSON_FILES (DATE_FROM timestamp, DATE_TO timestamp,
  COPP integer = 0)
returns (LESSON_ID bigint, BLOB_ID bigint, FILE_NAME varchar(250), FILE_TYPE integer)
as
begin
  execute procedure FX_CALL('DC_PORTAL_LESSON_FILES', null,
    FX_ARG(:DATE_FROM) || ';' || FX_ARG(:DATE_TO) || ';' || :COPP);
  for select LESSON_ID, BLOB_ID, FILE_NAME, FILE_TYPE from FX_LESSON_FILES
      where DELETED = 0 into :LESSON_ID, :BLOB_ID, :FILE_NAME, :FILE_TYPE do
    suspend;
end^

create procedure DC_PORTAL_LESSON_FILES_DELETE (DATE_FROM timestamp, DATE_TO timestamp,
  COPP integer = 0)
returns (BLOB_ID bigint)
as
begin
  execute procedure FX_CALL('DC_PORTAL_LESSON_FILES_DELETE', null,
    FX_ARG(:DATE_FROM) || ';' || FX_ARG(:DATE_TO) || ';' || :COPP);
  for select BLOB_ID from FX_LESSON_FILES where DELETED = 1 into :BLOB_ID do
    suspend;
end^

-- Stores a person's code: returns the person it touched.
create procedure DC_SOCIAL_SAVE (PERSON_ID bigint, CODE varchar(1000), SN varchar(40))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('DC_SOCIAL_SAVE', :PERSON_ID,
    FX_ARG(:PERSON_ID) || ';' || FX_ARG(:CODE) || ';' || FX_ARG(:SN));
  OBJ_ID = PERSON_ID;
  suspend;
end^

create procedure DC_SOCIAL_DELETE (PERSON_ID bigint)
as
begin
  execute procedure FX_CALL('DC_SOCIAL_DELETE', :PERSON_ID, FX_ARG(:PERSON_ID));
end^

set term ; ^
