-- The MySchool export of the demo school (scripts/run.sh --with-peers register),
-- over the school set's objects: two lessons, one event and marks enough
-- for two packages of the "_MARKS" block.
insert into FX_MS_TYPED (SEQ, ORG_ID, CNT, DT_DATETIME, FLAG, HASH_GOST2012, FIVEPOINT_MARK,
  SUM_N, DAY_D, START_T, STAMP, TITLE)
values (1, 1, 2, '2026-12-01 08:30:00.000', 'true', 'demo-1', '5', 12.5, '2026-12-01',
  '08:30:00', '2026-12-01 08:30:00', 'Алгебра');
insert into FX_MS_TYPED (SEQ, ORG_ID, CNT, TITLE) values (2, 1, 3, 'Русский язык');
insert into FX_MS_ROWS (PROC_NAME, SEQ, OBJ_ID, NAME) values ('DC_MS_EVENTS', 1, 501, 'Открытый урок');
insert into FX_MS_COUNT (N) values (600);
