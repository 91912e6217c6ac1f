-- The e-diary export: DC_LPJ_SERIALIZE and DC_LPJ_SERIALIZE_<block>(DT, DT2),
-- each recording "DT;DT2" and returning the FX_ROWS rows of its name as
-- (PATH, VAL) in SEQ order (a NULL path with "DIVIDE" divides the package).

set term ^ ;

create procedure DC_LPJ_SERIALIZE (DT timestamp, DT2 timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_LPJ_SERIALIZE', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_LPJ_SERIALIZE' order by SEQ into :PATH, :VAL do
    suspend;
end^

create procedure DC_LPJ_SERIALIZE_MOVES (DT timestamp, DT2 timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_LPJ_SERIALIZE_MOVES', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_LPJ_SERIALIZE_MOVES' order by SEQ into :PATH, :VAL do
    suspend;
end^

create procedure DC_LPJ_SERIALIZE_LESSONS (DT timestamp, DT2 timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_LPJ_SERIALIZE_LESSONS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_LPJ_SERIALIZE_LESSONS' order by SEQ into :PATH, :VAL do
    suspend;
end^

create procedure DC_LPJ_SERIALIZE_MARKS (DT timestamp, DT2 timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_LPJ_SERIALIZE_MARKS', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_LPJ_SERIALIZE_MARKS' order by SEQ into :PATH, :VAL do
    suspend;
end^

create procedure DC_LPJ_SERIALIZE_SCHEDULE (DT timestamp, DT2 timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_LPJ_SERIALIZE_SCHEDULE', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_LPJ_SERIALIZE_SCHEDULE' order by SEQ into :PATH, :VAL do
    suspend;
end^

create procedure DC_LPJ_SERIALIZE_RATING (DT timestamp, DT2 timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_LPJ_SERIALIZE_RATING', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_LPJ_SERIALIZE_RATING' order by SEQ into :PATH, :VAL do
    suspend;
end^

create procedure DC_LPJ_SERIALIZE_FILES (DT timestamp, DT2 timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_LPJ_SERIALIZE_FILES', null,
    FX_ARG(cast(:DT as varchar(30))) || ';' || FX_ARG(cast(:DT2 as varchar(30))));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_LPJ_SERIALIZE_FILES' order by SEQ into :PATH, :VAL do
    suspend;
end^

set term ; ^
