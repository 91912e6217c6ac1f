-- The city e-diary export of the demo school (scripts/run.sh --with-peers ediary),
-- over the school set's objects: the school, two moves in two packages, a
-- lesson with its mark and a lesson material whose file lies in BLOB.FDB
-- (BLOB_ID 9001, put there by database.sh).
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE', 1, 'school:name', 'Демонстрационная школа');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_MOVES', 1, 'moves:r:pupil', 'Иванов Иван');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_MOVES', 2, 'moves:r:class', '7Б');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_MOVES', 3, null, 'DIVIDE');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_MOVES', 4, 'moves:r:pupil', 'Петрова Анна');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_MOVES', 5, 'moves:r:class', '7Б');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_LESSONS', 1, 'lessons:r:subject', 'Алгебра');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_MARKS', 1, 'marks:r:pupil', 'Иванов Иван');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_MARKS', 2, 'marks:r:mark', '5');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_FILES', 1, 'files:r:id', '9001');
insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_LPJ_SERIALIZE_FILES', 2, 'files:r:name', 'Домашнее задание.txt');
