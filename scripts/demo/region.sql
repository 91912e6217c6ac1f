-- What the demo uploads to the regional service (scripts/run.sh --with-peers
-- region), over the school set's objects: one replicated type and a few
-- changed objects under the institution.
insert into TYPES (TYPE_ID, FOR_REPL_UP, FOR_REPL_DOWN) values (10, 1, 0);
insert into OBJECTS (OBJ_ID, TYPE_ID, C_TEXT, DATE_MODIFY) values (1001, 10, 'Класс 1А', current_timestamp);
insert into OBJECTS (OBJ_ID, TYPE_ID, C_TEXT, DATE_MODIFY) values (1002, 10, 'Класс 1Б', current_timestamp);
update LINKS set DATE_MODIFY = current_timestamp where PARENT_ID is null;
