-- The MySchool export: the data block procedures DC_MS_<block> and
-- DC_MSD_<name> (generated: each records "DT;DT2" and returns the rows of
-- FX_MS_ROWS named after it, two columns), DC_MS_LESSONS with a column of
-- every kind the packages convert (from FX_MS_TYPED), DC_MSD_MARKS with
-- four columns and FX_MS_COUNT rows of about 250 bytes, DC_MS_PRECALC and
-- DC_MS_UPDATE_TM recording.

create table FX_MS_ROWS (
  PROC_NAME varchar(63) not null,
  SEQ integer not null,
  OBJ_ID bigint,
  NAME varchar(200)
);

create table FX_MS_TYPED (
  SEQ integer not null,
  ORG_ID bigint,
  CNT integer,
  SMALL_N smallint,
  DT_DATETIME varchar(40),
  FLAG varchar(10),
  HASH_GOST2012 varchar(200),
  HASH_GOST256 varchar(200),
  FIVEPOINT_MARK varchar(10),
  SUM_N numeric(15, 2),
  RATE double precision,
  DAY_D date,
  START_T time,
  STAMP timestamp,
  TITLE varchar(200)
);

-- How many rows DC_MSD_MARKS returns.
create table FX_MS_COUNT (
  N integer not null
);

set term ^ ;

create procedure DC_MS_PRECALC
as
begin
  execute procedure FX_CALL('DC_MS_PRECALC', null, '');
end^

create procedure DC_MS_UPDATE_TM (TM timestamp, LTM timestamp)
as
begin
  execute procedure FX_CALL('DC_MS_UPDATE_TM', null,
    FX_ARG(cast(:TM as varchar(30))) || ';' || FX_ARG(cast(:LTM as varchar(30))));
end^

create procedure DC_MS_LESSONS (DT timestamp, DT2 timestamp)
returns (ORG_ID bigint, CNT integer, SMALL_N smallint, DT_DATETIME varchar(40), FLAG varchar(10),
  HASH_GOST2012 varchar(200), HASH_GOST256 varchar(200), FIVEPOINT_MARK varchar(10),
  SUM_N numeric(15, 2), RATE double precision, DAY_D date, START_T time, STAMP timestamp,
  TITLE varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_LESSONS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select ORG_ID, CNT, SMALL_N, DT_DATETIME, FLAG, HASH_GOST2012, HASH_GOST256,
      FIVEPOINT_MARK, SUM_N, RATE, DAY_D, START_T, STAMP, TITLE from FX_MS_TYPED order by SEQ
    into :ORG_ID, :CNT, :SMALL_N, :DT_DATETIME, :FLAG, :HASH_GOST2012, :HASH_GOST256,
      :FIVEPOINT_MARK, :SUM_N, :RATE, :DAY_D, :START_T, :STAMP, :TITLE do
    suspend;
end^

create procedure DC_MSD_MARKS (DT timestamp, DT2 timestamp)
returns (MARK_ID bigint, STUDENT varchar(100), MARK_VALUE varchar(100), NOTE varchar(100))
as
declare variable I integer = 0;
declare variable N integer = 0;
begin
  execute procedure FX_CALL('DC_MSD_MARKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  select coalesce(max(N), 0) from FX_MS_COUNT into :N;
  while (I < N) do
  begin
    I = I + 1;
    MARK_ID = I;
    STUDENT = lpad(I, 60, 'Student ');
    MARK_VALUE = lpad(I, 40, '5');
    NOTE = lpad(I, 60, 'Note ');
    suspend;
  end
end^

create procedure DC_MS_STUDENTS_SCHOOL (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_STUDENTS_SCHOOL', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_STUDENTS_SCHOOL' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_REP_SCHOOL (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_REP_SCHOOL', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_REP_SCHOOL' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_REP_STD_SCHOOL (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_REP_STD_SCHOOL', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_REP_STD_SCHOOL' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_CLASSES_PERIODS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_CLASSES_PERIODS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_CLASSES_PERIODS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_PMARKS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_PMARKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_PMARKS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_YMARKS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_YMARKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_YMARKS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_LESSONSCOUNT (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_LESSONSCOUNT', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_LESSONSCOUNT' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_COMMONPLANMARKS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_COMMONPLANMARKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_COMMONPLANMARKS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_STATCOMMON (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_STATCOMMON', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_STATCOMMON' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_STATSUBJECT (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_STATSUBJECT', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_STATSUBJECT' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SUBJECTS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SUBJECTS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SUBJECTS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_STUDENT_CITIZENSHIP (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_STUDENT_CITIZENSHIP', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_STUDENT_CITIZENSHIP' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TEACHERS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TEACHERS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TEACHERS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TEACHER_CITIZENSHIP (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TEACHER_CITIZENSHIP', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TEACHER_CITIZENSHIP' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_ECONOMY_ACTIVITY (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_ECONOMY_ACTIVITY', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_ECONOMY_ACTIVITY' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_ORG_ALIAS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_ORG_ALIAS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_ORG_ALIAS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TELECOM (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TELECOM', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TELECOM' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TELECOM_ORGANISATIONS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TELECOM_ORGANISATIONS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TELECOM_ORGANISATIONS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TELECOM_STUDENT (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TELECOM_STUDENT', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TELECOM_STUDENT' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_ORG_MEMBER (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_ORG_MEMBER', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_ORG_MEMBER' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_ADDRESS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_ADDRESS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_ADDRESS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_ADDRESS_ORGANISATIONS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_ADDRESS_ORGANISATIONS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_ADDRESS_ORGANISATIONS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_EDU_LOCATIONS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_EDU_LOCATIONS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_EDU_LOCATIONS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SCHOOL_CLASSES (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SCHOOL_CLASSES', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SCHOOL_CLASSES' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SCHOOLS_TRAINING (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SCHOOLS_TRAINING', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SCHOOLS_TRAINING' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_DOCUMENTS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_DOCUMENTS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_DOCUMENTS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TEACHERS_DOCUMENTS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TEACHERS_DOCUMENTS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TEACHERS_DOCUMENTS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TEACHER_ROLE (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TEACHER_ROLE', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TEACHER_ROLE' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TELECOM_TEACHER (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TELECOM_TEACHER', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TELECOM_TEACHER' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TELECOM_TEACHERS_ROLES (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TELECOM_TEACHERS_ROLES', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TELECOM_TEACHERS_ROLES' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SPECIALITY (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SPECIALITY', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SPECIALITY' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_LOCATION_PROPERTIES (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_LOCATION_PROPERTIES', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_LOCATION_PROPERTIES' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_EDU_GROUPS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_EDU_GROUPS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_EDU_GROUPS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_GROUPSS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_GROUPSS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_GROUPSS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_EDU_LOCATIONS_CLASSES (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_EDU_LOCATIONS_CLASSES', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_EDU_LOCATIONS_CLASSES' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_QUALIFICATION (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_QUALIFICATION', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_QUALIFICATION' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TEACHERS_GROUPS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TEACHERS_GROUPS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TEACHERS_GROUPS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_ADAPTATION (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_ADAPTATION', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_ADAPTATION' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_REP_CITIZENSHIP (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_REP_CITIZENSHIP', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_REP_CITIZENSHIP' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_POSITION_LIST (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_POSITION_LIST', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_POSITION_LIST' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_POSITIONS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_POSITIONS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_POSITIONS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_CSTUDENTS_EDU_GROUP (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_CSTUDENTS_EDU_GROUP', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_CSTUDENTS_EDU_GROUP' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TEACHER_ROLE_EDU_GROUPS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TEACHER_ROLE_EDU_GROUPS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TEACHER_ROLE_EDU_GROUPS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SCHOOL_AVAILABLE_PROFILE (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SCHOOL_AVAILABLE_PROFILE', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SCHOOL_AVAILABLE_PROFILE' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SCHOOL_HOLIDAYS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SCHOOL_HOLIDAYS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SCHOOL_HOLIDAYS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SCHOOL_LANGUAGES (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SCHOOL_LANGUAGES', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SCHOOL_LANGUAGES' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SCH_STUDENT_AWARDS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SCH_STUDENT_AWARDS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SCH_STUDENT_AWARDS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TELECOM_LOCATIONS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TELECOM_LOCATIONS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TELECOM_LOCATIONS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_TEACHER_ROLE_SERVICE (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_TEACHER_ROLE_SERVICE', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_TEACHER_ROLE_SERVICE' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_ORGANISATION_UNIT (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_ORGANISATION_UNIT', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_ORGANISATION_UNIT' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_PL_ORG_UNIT (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_PL_ORG_UNIT', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_PL_ORG_UNIT' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_P_ORG_UNIT (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_P_ORG_UNIT', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_P_ORG_UNIT' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SUBJECT_PLAN (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SUBJECT_PLAN', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SUBJECT_PLAN' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_UNIT_PLAN (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_UNIT_PLAN', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_UNIT_PLAN' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_LESSON_PLAN (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_LESSON_PLAN', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_LESSON_PLAN' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_CHANGES (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_CHANGES', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_CHANGES' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_CHANGE_DETAILS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_CHANGE_DETAILS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_CHANGE_DETAILS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_HOMEWORKS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_HOMEWORKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_HOMEWORKS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_LESSONS_STUDENTS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_LESSONS_STUDENTS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_LESSONS_STUDENTS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_LESSONS_MARKS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_LESSONS_MARKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_LESSONS_MARKS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_HOMEWORKS_STUDENTS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_HOMEWORKS_STUDENTS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_HOMEWORKS_STUDENTS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_MATERIALS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_MATERIALS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_MATERIALS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_HOMEWORKS_MATERIALS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_HOMEWORKS_MATERIALS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_HOMEWORKS_MATERIALS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_LESSONS_MATERIALS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_LESSONS_MATERIALS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_LESSONS_MATERIALS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SKIPPINGS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SKIPPINGS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SKIPPINGS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_MARKS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_MARKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_MARKS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_EVENTS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_EVENTS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_EVENTS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MSD_LESSONS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MSD_LESSONS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MSD_LESSONS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MSD_HOMEWORKS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MSD_HOMEWORKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MSD_HOMEWORKS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MSD_LESSONS_MARKS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MSD_LESSONS_MARKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MSD_LESSONS_MARKS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MSD_SKIPPINGS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MSD_SKIPPINGS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MSD_SKIPPINGS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_STUDENTS_COLLEGE (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_STUDENTS_COLLEGE', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_STUDENTS_COLLEGE' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_STUDENTS_TRAINING (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_STUDENTS_TRAINING', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_STUDENTS_TRAINING' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SPO_TEACHERS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SPO_TEACHERS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SPO_TEACHERS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SPO_EDU_PROGRAM (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SPO_EDU_PROGRAM', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SPO_EDU_PROGRAM' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SPO_STUDENT_SEMESTER (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SPO_STUDENT_SEMESTER', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SPO_STUDENT_SEMESTER' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SPO_TEACHERS_COLLEGE (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SPO_TEACHERS_COLLEGE', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SPO_TEACHERS_COLLEGE' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SPO_GROUPS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SPO_GROUPS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SPO_GROUPS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SPO_STUDENTS_GROUPS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SPO_STUDENTS_GROUPS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SPO_STUDENTS_GROUPS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SPO_STUDENT_AWARDS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SPO_STUDENT_AWARDS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SPO_STUDENT_AWARDS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_SPO_TEACHER_QUALIFICATION (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_SPO_TEACHER_QUALIFICATION', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_SPO_TEACHER_QUALIFICATION' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_DOO_ORGANISATIONS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_DOO_ORGANISATIONS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_DOO_ORGANISATIONS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_DOO_KIDS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_DOO_KIDS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_DOO_KIDS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_DOO_REP (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_DOO_REP', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_DOO_REP' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_DOO_BUILDINGS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_DOO_BUILDINGS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_DOO_BUILDINGS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

create procedure DC_MS_DOO_GROUPS (DT timestamp, DT2 timestamp)
returns (OBJ_ID bigint, NAME varchar(200))
as
begin
  execute procedure FX_CALL('DC_MS_DOO_GROUPS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select OBJ_ID, NAME from FX_MS_ROWS where PROC_NAME = 'DC_MS_DOO_GROUPS' order by SEQ
    into :OBJ_ID, :NAME do
    suspend;
end^

set term ; ^
