-- The institution web site: content blocks (FX_SITE_BLOCKS; type 18602 is
-- the attachment block), their data rows (FX_SITE_DATA by TYPE_ID, read by
-- the SITELOAD_DATA_<type> procedures of types 101-104) and the recorded
-- outcomes (SITELOAD_STATUS, failed by FX_FAIL on OBJ_ID).

create table FX_SITE_BLOCKS (
  SEQ integer not null,
  TYPE_ID integer not null,
  TEMPLATE_ID bigint,
  SITE_URL varchar(1000),
  OBJ_ID bigint not null
);

create table FX_SITE_DATA (
  TYPE_ID integer not null,
  SEQ integer not null,
  PATH varchar(250),
  VAL_TEXT varchar(8000),
  TAG_NAME varchar(100),
  VAL varchar(1000)
);

set term ^ ;

create procedure SITELOAD_CONTENT (A integer, B bigint = null)
returns (TYPE_ID integer, TEMPLATE_ID bigint, SITE_URL varchar(1000), OBJ_ID bigint)
as
begin
  for select TYPE_ID, TEMPLATE_ID, SITE_URL, OBJ_ID from FX_SITE_BLOCKS
      where (:A is null and TYPE_ID <> 18602 and (:B is null or OBJ_ID = :B))
         or TYPE_ID = :A
      order by SEQ into :TYPE_ID, :TEMPLATE_ID, :SITE_URL, :OBJ_ID do
    suspend;
end^

create procedure FX_SITE_ROWS (T integer)
returns (PATH varchar(250), VAL_TEXT varchar(8000), TAG_NAME varchar(100), VAL varchar(1000))
as
begin
  for select PATH, VAL_TEXT, TAG_NAME, VAL from FX_SITE_DATA where TYPE_ID = :T
      order by SEQ into :PATH, :VAL_TEXT, :TAG_NAME, :VAL do
    suspend;
end^

create procedure SITELOAD_DATA_101
returns (PATH varchar(250), VAL_TEXT varchar(8000), TAG_NAME varchar(100), VAL varchar(1000))
as
begin
  for select * from FX_SITE_ROWS(101) into :PATH, :VAL_TEXT, :TAG_NAME, :VAL do suspend;
end^

create procedure SITELOAD_DATA_102
returns (PATH varchar(250), VAL_TEXT varchar(8000), TAG_NAME varchar(100), VAL varchar(1000))
as
begin
  for select * from FX_SITE_ROWS(102) into :PATH, :VAL_TEXT, :TAG_NAME, :VAL do suspend;
end^

create procedure SITELOAD_DATA_103
returns (PATH varchar(250), VAL_TEXT varchar(8000), TAG_NAME varchar(100), VAL varchar(1000))
as
begin
  for select * from FX_SITE_ROWS(103) into :PATH, :VAL_TEXT, :TAG_NAME, :VAL do suspend;
end^

create procedure SITELOAD_DATA_104
returns (PATH varchar(250), VAL_TEXT varchar(8000), TAG_NAME varchar(100), VAL varchar(1000))
as
begin
  for select * from FX_SITE_ROWS(104) into :PATH, :VAL_TEXT, :TAG_NAME, :VAL do suspend;
end^

create procedure SITELOAD_STATUS (OBJ_ID bigint, MSG varchar(8000))
as
begin
  execute procedure FX_CALL('SITELOAD_STATUS', :OBJ_ID, FX_ARG(:OBJ_ID) || ';' || FX_ARG(:MSG));
end^

set term ; ^
