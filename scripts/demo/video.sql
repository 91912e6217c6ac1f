-- The video-conference rooms of the demo school (scripts/run.sh --with-peers
-- video), over the school set's objects: two lessons asking for rooms, the
-- demo user (USERS 1) as a pupil person, and a lesson of the day the rooms
-- were made whose room is registered, for the link request.
insert into FX_PELIKAN_RSV (SEQ, LESSON_ID, LESSON_NAME, TYPE_ID, PARTICIPANTS, TIME_START, TIME_STOP, CAMERAS)
values (1, 9201, 'Алгебра, 7Б', 1, 30, '17.12.2026 09:30:00', '17.12.2026 10:15:00', 'Доска|udp@192.0.2.10:554');
insert into FX_PELIKAN_RSV (SEQ, LESSON_ID, LESSON_NAME, TYPE_ID, PARTICIPANTS, TIME_START, TIME_STOP, CAMERAS)
values (2, 9202, 'Физика, 7Б', 1, 30, '18.12.2026 11:30:00', '18.12.2026 12:15:00', null);
update USERS set OBJ_ID = 9100, USER_TYPE = 1 where USER_ID = 1;
insert into FX_PERSONS (OBJ_ID, NAME_ALIAS, TYPE_ID) values (9100, 'Иванов Иван', 13);
insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_ID, TEACHER_ID, LESSON_DATE)
values (9203, '5001', 9100, current_date);
