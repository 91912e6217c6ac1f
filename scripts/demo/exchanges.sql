-- The demo's data for the exchanges, over the school set's objects:
-- a few changed objects the regional upload sends (scripts/run.sh
-- --with-peers region), and a register right for the demo user with a
-- person the pupil register looks up (--with-peers register).
insert into TYPES (TYPE_ID, FOR_REPL_UP, FOR_REPL_DOWN) values (10, 1, 0);
insert into OBJECTS (OBJ_ID, TYPE_ID, C_TEXT, DATE_MODIFY) values (1001, 10, 'Класс 1А', current_timestamp);
insert into OBJECTS (OBJ_ID, TYPE_ID, C_TEXT, DATE_MODIFY) values (1002, 10, 'Класс 1Б', current_timestamp);
update LINKS set DATE_MODIFY = current_timestamp where PARENT_ID is null;

-- The demo user (DC_USERS 1) holds task 16, one of the register's rights.
insert into TASKS (TASK_ID, NAME) values (16, 'Контингент');
insert into LEVELS (LEVEL_ID, TASK_ID) values (1, 16);
insert into USERS (USER_ID, LOGIN) values (1, 'demo');
insert into LUSERS (USER_ID, LEVEL_ID) values (1, 1);
-- The person whose data RKS_SERIALIZE gives (any obj_id).
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('RKS_SERIALIZE', 1, 'name_last', 'Иванов');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('RKS_SERIALIZE', 2, 'name_first', 'Иван');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('RKS_SERIALIZE', 3, 'birth_date', '2015-09-01');
