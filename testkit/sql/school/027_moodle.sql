-- The Moodle enrolment run: the enrolment list (CJ2_MOODLE_SUBSCRIBE, fed
-- from FX_ROWS), the journal controls it marks, the subscribed groups and
-- the mark store, which records its calls and fails for a pupil named in
-- FX_FAIL (ARG = STUDENT_ID).

create table CJ2_CONTROL (
  CONTROL_ID bigint not null primary key,
  EXT_ASSIGNED smallint default 0 not null
);

create table CJ2_MOODLE_SUBSCRIPTIONS (
  GRADE_ID bigint not null,
  COURSE_ID varchar(40)
);

set term ^ ;

create procedure CJ2_MOODLE_SUBSCRIBE
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'CJ2_MOODLE_SUBSCRIBE' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure CJ2_EXT_UPDATE_MARK (GRADE_ID bigint, EXT_ID varchar(40), STUDENT_ID varchar(40),
  MARK bigint, MAX_MARK bigint, SOURCE_ID integer)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('CJ2_EXT_UPDATE_MARK', :STUDENT_ID, FX_ARG(:GRADE_ID) || ';' ||
    FX_ARG(:EXT_ID) || ';' || FX_ARG(:STUDENT_ID) || ';' || FX_ARG(:MARK) || ';' ||
    FX_ARG(:MAX_MARK) || ';' || FX_ARG(:SOURCE_ID));
  OBJ_ID = 1;
  suspend;
end^

set term ; ^
