-- Objects of a school database that the server reads but never creates.
create table KEYS (
  KEY_CODE varchar(40) not null,
  KEY_VAL varchar(250)
);

set term ^ ;

-- The installation's name and version; records the server version it got.
create procedure DC_REPORT_VERSION (V varchar(40))
returns (INST_NAME varchar(250), INST_VERSION varchar(40))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('DC_REPORT_VERSION', :V);
  INST_NAME = 'Школа № 1';
  INST_VERSION = '2026.1.5';
  suspend;
end^

set term ; ^
