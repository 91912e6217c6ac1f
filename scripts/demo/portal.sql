-- What the demo school's e-diary export sends to the city portal
-- (testkit/scenarios/portal.json): its pupils through DC_PORTAL_PERSONS, a
-- hashed SNILS among them, and the institution's identification.
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_PORTAL_PERSONS', ID * 10, 'wsdl&colon;PersonInput', null from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_PORTAL_PERSONS', ID * 10 + 1, 'wsdl&colon;PersonInput:identity:external_id',
    'pupil' || ID from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_PORTAL_PERSONS', ID * 10 + 2, 'wsdl&colon;PersonInput:full_name', FULL_NAME
  from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  select 'DC_PORTAL_PERSONS', ID * 10 + 3, 'wsdl&colon;PersonInput:snils_hash_gost2012',
    '123-456-78' || ID || ' 0' || ID from DEMO_PUPILS;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  values ('DC_PORTAL_INSTITUTION', 1, 'wsdl&colon;ResponseByPropsInput:inn', '7701234567');
commit;
