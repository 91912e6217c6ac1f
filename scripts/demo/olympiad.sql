-- What the demo school's olympiad exchange sends to the fake olympiad portal
-- (testkit/scenarios/olympiad.json): its pupils, their classes, the school
-- round of the mathematics olympiad and its members; the pupils the portal
-- names in its results.
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_PERSONS', ID * 10, 'wsdl&colon;PersonInput', null from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_PERSONS', ID * 10 + 1, 'wsdl&colon;PersonInput:identity:external_id',
    'pupil' || ID from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_PERSONS', ID * 10 + 2, 'wsdl&colon;PersonInput:full_name', FULL_NAME
  from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_PERSONS', ID * 10 + 3, 'wsdl&colon;PersonInput:birth_date', BIRTH_DATE
  from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_EDUCATION', ID * 10, 'wsdl&colon;EducationInput', null from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_EDUCATION', ID * 10 + 1, 'wsdl&colon;EducationInput:person:external_id',
    'pupil' || ID from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_EDUCATION', ID * 10 + 2, 'wsdl&colon;EducationInput:class_name', CLASS_NAME
  from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  values ('DC_OD_MEETINGS', 1, 'wsdl&colon;MeetingInput:identity:external_id', 'meeting1');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  values ('DC_OD_MEETINGS', 2, 'wsdl&colon;MeetingInput:name',
    'Школьный этап всероссийской олимпиады школьников по математике');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  values ('DC_OD_MEETINGS', 3, 'wsdl&colon;MeetingInput:date', '2026-10-07');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_MEETING_MEMBERS', ID * 10, 'wsdl&colon;MeetingMemberInput', null
  from DEMO_PUPILS where ID in (1, 2, 4);
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_MEETING_MEMBERS', ID * 10 + 1,
    'wsdl&colon;MeetingMemberInput:meeting:external_id', 'meeting1'
  from DEMO_PUPILS where ID in (1, 2, 4);
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_OD_MEETING_MEMBERS', ID * 10 + 2,
    'wsdl&colon;MeetingMemberInput:person:external_id', 'pupil' || ID
  from DEMO_PUPILS where ID in (1, 2, 4);
insert into FX_OLYMPIC_PERSONS (REG_ID, OBJ_ID)
  select 'pupil' || ID, ID from DEMO_PUPILS where ID in (1, 2, 4);
commit;
