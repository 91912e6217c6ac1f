-- What a school database holds that the server reads at its first start:
-- the institution's keys, its installation number and the report of its
-- name and version, and one user of the sign-in procedures (the user tables
-- come from server/sql, run before this file).
-- The demo user signs in as "demo" with the password "demo-Velistra-2026";
-- PWD_HASH is the GOST R 34.11-2012 512-bit hash of that password (the
-- common libraries' byte order, lower case), one of the forms sign-in sends.

create table KEYS (
  KEY_CODE varchar(40) not null,
  KEY_VAL varchar(250)
);
-- A regional school: the server adds the pupil-register task for it.
insert into KEYS (KEY_CODE, KEY_VAL) values ('LEVEL', '1');
insert into KEYS (KEY_CODE, KEY_VAL) values ('TYPE', '1');

-- The installation number, also the id of the server's token key.
create table GEN (GEN bigint not null, MULTIPLIER bigint not null);
insert into GEN (GEN, MULTIPLIER) values (1, 1000000);

insert into DC_USERS (USER_ID, LOGIN, USER_NAME, PWD_HASH, USER_LEVEL)
values (1, 'demo', 'Демонстрационный пользователь',
  '0b31319080105bda141509ce4cfebd13ed246b91336a55015af6819fab022d410e56716f9177d3c7c049317c289f02739b0d55e2ac96227881e548e264e7e2ee',
  1);
insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, 'app.demo', 1);
-- The web administrator (user -1) administers the server.
insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (-1, 'app.admin', 1);

-- The task table as the server makes it, with one task the scheduler runs
-- every minute (the native demo service app.demo:tick).
create table DC_TASKS (ID bigint not null primary key, TASK_NAME varchar(100) not null,
  TASK_REF varchar(100), LAST_EXPORT timestamp, LAST_TIMEMARK timestamp,
  TASK_TIMING varchar(250) not null, TASK_ENABLED smallint default 0 not null,
  RESTORE_MISSED smallint default 0 not null, MISS_METHOD smallint default 0 not null,
  TASK_METHOD varchar(100) not null, FMT_DATA blob sub_type 1 segment size 80,
  FMT_FILENAME varchar(200), IS_PRIVATE smallint default 0 not null, TASKPARAMS varchar(4000));
insert into DC_TASKS (ID, TASK_NAME, TASK_REF, TASK_TIMING, TASK_ENABLED, TASK_METHOD)
values (100, 'Демонстрационная задача', 'app.demo:tick', 'КАЖДЫЕ 1 МИНУТ', 1, '@');

-- The print procedure of class journals over its rows, with one journal of
-- the demo user (app.cj: print and print_list).
create table CJ_PRINT_ROWS (CJ_ID bigint not null, OWNER_ID varchar(40) not null,
  SEQ integer not null, PATH varchar(250) not null, VAL varchar(8000));
insert into CJ_PRINT_ROWS values (1, '1', 0, 'journal', null);
insert into CJ_PRINT_ROWS values (1, '1', 1, 'journal:name', '7Б');
insert into CJ_PRINT_ROWS values (1, '1', 2, 'journal:subject_name', 'Алгебра');
insert into CJ_PRINT_ROWS values (1, '1', 3, 'journal:type', '0');
insert into CJ_PRINT_ROWS values (1, '1', 4, 'journal:type_name', 'Классный журнал');
insert into CJ_PRINT_ROWS values (1, '1', 5, 'journal:ou_type', 'S');
insert into CJ_PRINT_ROWS values (1, '1', 6, 'journal:period_name', '2026/2027');
insert into CJ_PRINT_ROWS values (1, '1', 7, 'journal:program_name', '');
insert into CJ_PRINT_ROWS values (1, '1', 8, 'journal:program_hours', '');
insert into CJ_PRINT_ROWS values (1, '1', 9, 'journal:teacher_name', 'Смирнова Ольга Петровна');
insert into CJ_PRINT_ROWS values (1, '1', 10, 'journal:date_from', '');
insert into CJ_PRINT_ROWS values (1, '1', 11, 'journal:date_to', '');
insert into CJ_PRINT_ROWS values (1, '1', 12, 'students', null);
insert into CJ_PRINT_ROWS values (1, '1', 13, 'students:student', null);
insert into CJ_PRINT_ROWS values (1, '1', 14, 'students:student:id', '1');
insert into CJ_PRINT_ROWS values (1, '1', 15, 'students:student:name', 'Андреев Андрей');
insert into CJ_PRINT_ROWS values (1, '1', 16, 'students:student', null);
insert into CJ_PRINT_ROWS values (1, '1', 17, 'students:student:id', '2');
insert into CJ_PRINT_ROWS values (1, '1', 18, 'students:student:name', 'Борисова Белла');
insert into CJ_PRINT_ROWS values (1, '1', 19, 'students:student', null);
insert into CJ_PRINT_ROWS values (1, '1', 20, 'students:student:id', '3');
insert into CJ_PRINT_ROWS values (1, '1', 21, 'students:student:name', 'Васильев Василий');
insert into CJ_PRINT_ROWS values (1, '1', 22, 'marks', null);
insert into CJ_PRINT_ROWS values (1, '1', 23, 'marks:mark', null);
insert into CJ_PRINT_ROWS values (1, '1', 24, 'marks:mark:student_id', '1');
insert into CJ_PRINT_ROWS values (1, '1', 25, 'marks:mark:control_id', '11');
insert into CJ_PRINT_ROWS values (1, '1', 26, 'marks:mark:value', '5');
insert into CJ_PRINT_ROWS values (1, '1', 27, 'marks:mark', null);
insert into CJ_PRINT_ROWS values (1, '1', 28, 'marks:mark:student_id', '2');
insert into CJ_PRINT_ROWS values (1, '1', 29, 'marks:mark:control_id', '11');
insert into CJ_PRINT_ROWS values (1, '1', 30, 'marks:mark:value', '4');
insert into CJ_PRINT_ROWS values (1, '1', 31, 'marks:mark', null);
insert into CJ_PRINT_ROWS values (1, '1', 32, 'marks:mark:student_id', '2');
insert into CJ_PRINT_ROWS values (1, '1', 33, 'marks:mark:control_id', '12');
insert into CJ_PRINT_ROWS values (1, '1', 34, 'marks:mark:value', '5');
insert into CJ_PRINT_ROWS values (1, '1', 35, 'marks:mark', null);
insert into CJ_PRINT_ROWS values (1, '1', 36, 'marks:mark:student_id', '3');
insert into CJ_PRINT_ROWS values (1, '1', 37, 'marks:mark:control_id', '12');
insert into CJ_PRINT_ROWS values (1, '1', 38, 'marks:mark:value', '3');
insert into CJ_PRINT_ROWS values (1, '1', 39, 'marks:mark', null);
insert into CJ_PRINT_ROWS values (1, '1', 40, 'marks:mark:student_id', '3');
insert into CJ_PRINT_ROWS values (1, '1', 41, 'marks:mark:control_id', '12');
insert into CJ_PRINT_ROWS values (1, '1', 42, 'marks:mark:value', '4');
insert into CJ_PRINT_ROWS values (1, '1', 43, 'marks:mark', null);
insert into CJ_PRINT_ROWS values (1, '1', 44, 'marks:mark:student_id', '1');
insert into CJ_PRINT_ROWS values (1, '1', 45, 'marks:mark:control_id', '13');
insert into CJ_PRINT_ROWS values (1, '1', 46, 'marks:mark:value', '5');
insert into CJ_PRINT_ROWS values (1, '1', 47, 'lessons', null);
insert into CJ_PRINT_ROWS values (1, '1', 48, 'lessons:control', null);
insert into CJ_PRINT_ROWS values (1, '1', 49, 'lessons:control:id', '11');
insert into CJ_PRINT_ROWS values (1, '1', 50, 'lessons:control:lesson_id', '1');
insert into CJ_PRINT_ROWS values (1, '1', 51, 'lessons:control:lesson_type', '0');
insert into CJ_PRINT_ROWS values (1, '1', 52, 'lessons:control:type_id', '1');
insert into CJ_PRINT_ROWS values (1, '1', 53, 'lessons:control:num', '1');
insert into CJ_PRINT_ROWS values (1, '1', 54, 'lessons:control:date', '2026-09-01');
insert into CJ_PRINT_ROWS values (1, '1', 55, 'lessons:control:name', 'Ур.');
insert into CJ_PRINT_ROWS values (1, '1', 56, 'lessons:control:teacher_name', 'Смирнова О.П.');
insert into CJ_PRINT_ROWS values (1, '1', 57, 'lessons:control:theme', 'Линейные уравнения');
insert into CJ_PRINT_ROWS values (1, '1', 58, 'lessons:control:hometask', '№ 12, 15');
insert into CJ_PRINT_ROWS values (1, '1', 59, 'lessons:control:hours', '1');
insert into CJ_PRINT_ROWS values (1, '1', 60, 'lessons:control:lt_name', 'Урок');
insert into CJ_PRINT_ROWS values (1, '1', 61, 'lessons:control', null);
insert into CJ_PRINT_ROWS values (1, '1', 62, 'lessons:control:id', '12');
insert into CJ_PRINT_ROWS values (1, '1', 63, 'lessons:control:lesson_id', '2');
insert into CJ_PRINT_ROWS values (1, '1', 64, 'lessons:control:lesson_type', '0');
insert into CJ_PRINT_ROWS values (1, '1', 65, 'lessons:control:type_id', '1');
insert into CJ_PRINT_ROWS values (1, '1', 66, 'lessons:control:num', '1');
insert into CJ_PRINT_ROWS values (1, '1', 67, 'lessons:control:date', '2026-09-03');
insert into CJ_PRINT_ROWS values (1, '1', 68, 'lessons:control:name', 'Ур.');
insert into CJ_PRINT_ROWS values (1, '1', 69, 'lessons:control:teacher_name', 'Смирнова О.П.');
insert into CJ_PRINT_ROWS values (1, '1', 70, 'lessons:control:theme', 'Системы уравнений');
insert into CJ_PRINT_ROWS values (1, '1', 71, 'lessons:control:hometask', '№ 31');
insert into CJ_PRINT_ROWS values (1, '1', 72, 'lessons:control:hours', '1');
insert into CJ_PRINT_ROWS values (1, '1', 73, 'lessons:control:lt_name', 'Урок');
insert into CJ_PRINT_ROWS values (1, '1', 74, 'lessons:control', null);
insert into CJ_PRINT_ROWS values (1, '1', 75, 'lessons:control:id', '13');
insert into CJ_PRINT_ROWS values (1, '1', 76, 'lessons:control:lesson_id', '3');
insert into CJ_PRINT_ROWS values (1, '1', 77, 'lessons:control:lesson_type', '0');
insert into CJ_PRINT_ROWS values (1, '1', 78, 'lessons:control:type_id', '1');
insert into CJ_PRINT_ROWS values (1, '1', 79, 'lessons:control:num', '1');
insert into CJ_PRINT_ROWS values (1, '1', 80, 'lessons:control:date', '2026-09-08');
insert into CJ_PRINT_ROWS values (1, '1', 81, 'lessons:control:name', 'С/р');
insert into CJ_PRINT_ROWS values (1, '1', 82, 'lessons:control:teacher_name', 'Смирнова О.П.');
insert into CJ_PRINT_ROWS values (1, '1', 83, 'lessons:control:theme', 'Самостоятельная работа');
insert into CJ_PRINT_ROWS values (1, '1', 84, 'lessons:control:hometask', '');
insert into CJ_PRINT_ROWS values (1, '1', 85, 'lessons:control:hours', '1');
insert into CJ_PRINT_ROWS values (1, '1', 86, 'lessons:control:lt_name', 'Урок');
insert into DC_USER_MODULES (USER_ID, MODULE_NAME, MODULE_LEVEL) values (1, 'app.cj', 1);

set term ^ ;

create procedure DC_REPORT_VERSION (V varchar(40))
returns (INST_NAME varchar(250), INST_VERSION varchar(40))
as
begin
  INST_NAME = 'Демонстрационная школа';
  INST_VERSION = '1.0';
  suspend;
end^

create procedure CJ2_PRINT_DATA (CJ_ID bigint, DATE_FROM date, DATE_TO date, USER_ID varchar(40))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from CJ_PRINT_ROWS
      where CJ_ID = :CJ_ID and OWNER_ID = :USER_ID order by SEQ
      into :PATH, :VAL do
    suspend;
end^

set term ; ^
commit;
