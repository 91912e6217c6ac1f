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

set term ^ ;

create procedure DC_REPORT_VERSION (V varchar(40))
returns (INST_NAME varchar(250), INST_VERSION varchar(40))
as
begin
  INST_NAME = 'Демонстрационная школа';
  INST_VERSION = '1.0';
  suspend;
end^

set term ; ^
commit;
