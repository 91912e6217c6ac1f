-- The auxiliary database that a school installation keeps beside BASE.FDB
-- (BIN.FDB): the server reads the versions of the installed modules from its
-- table MODULES at every task-table read and reports them in its heartbeat.
create table MODULES (MODULE_ID integer not null primary key, MODULE_CODE varchar(40) not null,
  VER_MAJOR integer not null, VER_MINOR integer not null, VER_RELEASE integer not null,
  VER_BUILD integer not null, FILE_BODY blob sub_type 0);
insert into MODULES values (1, 'DEMO', 1, 0, 0, 1, 'demo module');
commit;
