-- A small institution: a few rows in every exported table, the description
-- and the metadata. Tests change what they need.

insert into RES (OBJ_ID, NAME, DATE_MODIFY) values (1, 'Кабинет 1', '2026-01-01 10:00:00');
insert into RES (OBJ_ID, NAME) values (2, 'Спортзал');
insert into LISTVALS (LISTVAL_ID, LIST_ID, VAL) values (10, 1, 'Да');
insert into LISTVALS (LISTVAL_ID, LIST_ID, VAL) values (11, 1, 'Нет');
insert into OBJECTS (OBJ_ID, TYPE_ID, OBJ_NAME) values (1, 2, 'Школа A:B*C');
insert into OBJECTS (OBJ_ID, TYPE_ID, OBJ_NAME) values (100, 5, 'Иванов Иван');
insert into OBJECTS (OBJ_ID, TYPE_ID, OBJ_NAME) values (101, 5, 'Петрова Анна');
insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID) values (100, 1, 5);
insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID) values (101, 1, 5);
insert into VALDT (OBJ_ID, PARAM_ID, VAL) values (100, 1, '2026-09-01 08:30:00.250');
insert into VALD (OBJ_ID, PARAM_ID, VAL) values (100, 2, '2011-05-17');
insert into VALD (OBJ_ID, PARAM_ID, VAL) values (101, 2, '2012-02-29');
insert into VALF (OBJ_ID, PARAM_ID, VAL) values (100, 3, 4.75);
insert into VALI (OBJ_ID, PARAM_ID, VAL) values (100, 4, 7);
insert into VALI (OBJ_ID, PARAM_ID, VAL) values (101, 4, -2);
insert into VALL (OBJ_ID, PARAM_ID, LISTVAL_ID) values (100, 5, 10);
insert into VALR (OBJ_ID, PARAM_ID, VAL) values (100, 6, 0.5);
insert into VALS (OBJ_ID, PARAM_ID, USER_ID, IS_REPL, IS_DEL, VAL)
  values (100, 7, null, 0, 0, 'Иванов' || ascii_char(9) || 'Иван');
insert into VALS (OBJ_ID, PARAM_ID, USER_ID, IS_REPL, IS_DEL, VAL) values (100, 8, 3, 0, 0, '');
insert into VALS (OBJ_ID, PARAM_ID, USER_ID, IS_REPL, IS_DEL, VAL) values (101, 7, null, 1, 0, 'Петрова');
insert into VALT (OBJ_ID, PARAM_ID, VAL) values (100, 9, '13:45:30.123');
insert into VALA (PARAM_ID, OBJ_ID, IS_DEL, REGION, TOWN, STREET, HOUSE, RAW_TEXT)
  values (11, 100, 0, 'Москва', 'Москва', 'Тверская', '1', 'Москва, Тверская, 1');
insert into VALA (PARAM_ID, OBJ_ID, IS_DEL, TOWN) values (11, 101, 0, 'Зеленоград');
insert into VALM (OBJ_ID, PARAM_ID, SEQ_INDEX, VAL, IS_EXT, IS_IND) values (100, 12, 0, 10, 0, 0);
insert into VALM (OBJ_ID, PARAM_ID, SEQ_INDEX, VAL, IS_EXT, IS_IND) values (100, 12, 1, 11, 1, 0);
insert into ORDERS (OBJ_ID, NUM, ORDER_DATE) values (1, '15-у', '2026-09-01');
insert into ORDERS (OBJ_ID, NUM, ORDER_DATE) values (2, '16-у', '2026-09-02');
insert into ORDER_DATA (OBJ_ID, ORDER_ID, NAME) values (100, 1, 'зачислен');
insert into PERSON_MOVEMENTS (OBJ_ID, NAME, MOVE_DATE) values (100, 'прибыл', '2026-09-01');
insert into PLAN_SUBJECTS (OBJ_ID, NAME, HOURS_WEEK) values (1, 'Математика', 5);
insert into PLAN_LOADS (OBJ_ID, SUBJECT_ID, LOAD_HOURS) values (1, 1, 4.5);
insert into PLAN_RESOURCES (OBJ_ID, LOAD_ID, NAME) values (1, 1, 'Учебник');
insert into CJ2_JOURNAL (OBJ_ID, LESSON_DATE, LESSON_TIME, VK_ENABLED)
  values (1, '2026-09-01', '08:30:00', 1);
insert into SCHEDULE_ITEMS (OBJ_ID, START_AT, ROOM) values (1, '2026-09-01 08:30:00', '101');
insert into CS_METADATA (OBJ_ID, ATTRNAME, ATTRVALUE) values (100, 'color', 'red & "blue"');

insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('EXPORT_DESC', 1, 'package::reg_number', '7801');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('EXPORT_DESC', 2, 'package::obj_name', 'Школа A:B*C');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('EXPORT_DESC', 3, 'package::level', '1');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('EXPORT_DESC', 4, 'package::packet_type', 'up');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('EXPORT_DESC', 5, 'package::packet_repl_type', 'full');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL)
  values ('EXPORT_DESC', 6, 'package::organization_short_name', 'Школа "№1"');
