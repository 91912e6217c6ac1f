-- The class journal print procedure of a school database, over a table of
-- the (path, value) rows it returns per journal and per user who may see it.
create table CJ_PRINT_ROWS (
  CJ_ID bigint not null,
  OWNER_ID varchar(40) not null,
  SEQ integer not null,
  PATH varchar(250) not null,
  VAL varchar(8000)
);

set term ^ ;

-- The rows of a journal the user may see, in order; records its arguments.
create procedure CJ2_PRINT_DATA (CJ_ID bigint, DATE_FROM date, DATE_TO date, USER_ID varchar(40))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  insert into CALL_LOG (PROC_NAME, ARGS) values ('CJ2_PRINT_DATA',
    :CJ_ID || ';' || coalesce(cast(:DATE_FROM as varchar(10)), 'null') || ';' ||
    coalesce(cast(:DATE_TO as varchar(10)), 'null') || ';' || coalesce(:USER_ID, 'null'));
  for select PATH, VAL from CJ_PRINT_ROWS
      where CJ_ID = :CJ_ID and OWNER_ID = :USER_ID order by SEQ
      into :PATH, :VAL do
    suspend;
end^

set term ; ^
