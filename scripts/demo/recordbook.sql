-- The demo's record-book blocks (scripts/run.sh --with-peers recordbook) and
-- the state final exam reference data the web administrator exports.
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_RBOOK_STUDENTS', 1, 'el:regId', '1001');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_RBOOK_STUDENTS', 2, 'el:name', 'Иванов Иван');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_RBOOK_STUDENTS', 3, 'el', null);
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_RBOOK_STUDENTS', 4, 'el:regId', '1002');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_RBOOK_STUDENTS', 5, 'el:name', 'Петрова Анна');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_RBOOK_EXAMS', 1, 'el:regId', '1001');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_RBOOK_EXAMS', 2, 'el:subject', 'Математика');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_RBOOK_ESTIMATIONS', 1, 'el:regId', '1001');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_RBOOK_ESTIMATIONS', 2, 'el:mark', 'отлично');

insert into FX_GIA_YEAR values (11, 101, '2025-05-06 08:15:00', null, 7, '2024/2025', null);
insert into FX_GIA_DATE values (21, 11, 201, '2025-05-06 08:15:00', null, 3, 1, 2, 4, '2025-06-10');
insert into FX_GIA_DATE values (22, 11, 202, '2025-05-06 08:15:00', null, 7, 1, 2, 5, '2025-06-11');
