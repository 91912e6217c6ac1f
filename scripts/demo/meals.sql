-- The demo's data for the turnstile receiver and the school-meal upload,
-- over the school set's objects: the school year's number the upload reads
-- (its list value comes from chats.sql), two pupils' benefits, and the
-- turnstile application for the demo user.
update LISTVALS set COST = 2026 where LISTVAL_ID = 1236001;
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DG_FOOD_BENEFITS', 1, 'pupil:id', '1001');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DG_FOOD_BENEFITS', 2, 'pupil:benefit', 'Многодетная семья');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DG_FOOD_BENEFITS', 3, 'pupil', null);
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DG_FOOD_BENEFITS', 4, 'pupil:id', '1002');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DG_FOOD_BENEFITS', 5, 'pupil:benefit', 'ОВЗ');
insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, 'scud', 1);
