-- The demo's data for the card operator's service, over the school set's
-- objects: the card right of the demo user and the data of person 1001.
insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, 'app.odb(475)', 1);
insert into FX_PERSDATA (OBJ_ID, PERSON_TYPE, NAME_LAST, ULS, DOCUMENTS, SCHOOL_ID, REG_ID, CLASS)
values (1001, 10, 'Иванов', '123-456-789 01', '1|21|4510|123456|2015-09-01', 1, 'R-1001', '5А');
