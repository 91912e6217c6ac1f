-- The olympiad portal exchange: the four (PATH, VALUE) blocks, the events the
-- database holds (FX_OLYMPIC_EVENTS, one per portal period) and the
-- participants it knows (FX_OLYMPIC_PERSONS). Every procedure records its
-- call (arguments joined by ";"); FX_FAIL makes it raise.

create table FX_OLYMPIC_EVENTS (
  OBJ_ID bigint not null primary key,
  PERIOD_ID varchar(40)
);

create table FX_OLYMPIC_PERSONS (
  REG_ID varchar(40) not null,
  OBJ_ID bigint not null
);

create sequence FX_OLYMPIC_IDS start with 1000;

set term ^ ;

create procedure DC_OD_PERSONS (ID1 varchar(40), ID2 varchar(40))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_OD_PERSONS', FX_ARG(:ID1) || ';' || FX_ARG(:ID2))
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_OD_EDUCATION (ID1 varchar(40), ID2 varchar(40))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_OD_EDUCATION', FX_ARG(:ID1) || ';' || FX_ARG(:ID2))
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_OD_MEETINGS (ID1 varchar(40), ID2 varchar(40))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_OD_MEETINGS', FX_ARG(:ID1) || ';' || FX_ARG(:ID2))
      into :PATH, :VAL do
    suspend;
end^

create procedure DC_OD_MEETING_MEMBERS (ID1 varchar(40), ID2 varchar(40))
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_PORTAL_ROWS('DC_OD_MEETING_MEMBERS',
      FX_ARG(:ID1) || ';' || FX_ARG(:ID2)) into :PATH, :VAL do
    suspend;
end^

create procedure UT_EXAM_OLYMPIC_LIST (VER varchar(40))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_EXAM_OLYMPIC_LIST', :VER, FX_ARG(:VER));
  for select OBJ_ID from FX_OLYMPIC_EVENTS order by OBJ_ID into :OBJ_ID do
    suspend;
end^

-- One event per portal period: found by PERIOD_ID, else made.
create procedure UT_EXAM_OLYMPIC_SET (YEAR_ID bigint, OD_ID varchar(40), OD_NAME varchar(500),
  SUBJECT_ID integer, PLAN_ID varchar(40), DATE_FROM timestamp, DATE_TO timestamp,
  PERIOD_ID varchar(40), "LEVEL" integer, GRADE_MASK integer)
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_EXAM_OLYMPIC_SET', :OD_ID, FX_ARG(:YEAR_ID) || ';' ||
    FX_ARG(:OD_ID) || ';' || FX_ARG(:OD_NAME) || ';' || FX_ARG(:SUBJECT_ID) || ';' ||
    FX_ARG(:PLAN_ID) || ';' || FX_ARG(:DATE_FROM) || ';' || FX_ARG(:DATE_TO) || ';' ||
    FX_ARG(:PERIOD_ID) || ';' || FX_ARG(:"LEVEL") || ';' || FX_ARG(:GRADE_MASK));
  OBJ_ID = null;
  select first 1 OBJ_ID from FX_OLYMPIC_EVENTS where PERIOD_ID = :PERIOD_ID into :OBJ_ID;
  if (OBJ_ID is null) then
  begin
    OBJ_ID = next value for FX_OLYMPIC_IDS;
    insert into FX_OLYMPIC_EVENTS (OBJ_ID, PERIOD_ID) values (:OBJ_ID, :PERIOD_ID);
  end
  suspend;
end^

-- A row for a participant the database knows, none otherwise.
create procedure UT_EXAM_OLYMPIC_RES (PERSON_ID varchar(40), OD_ID varchar(40),
  OD_NAME varchar(500), SUBJECT_ID integer, PLAN_ID varchar(40), DATE_FROM timestamp,
  DATE_TO timestamp, PERIOD_ID varchar(40), "LEVEL" integer, STAGE_ID varchar(40),
  RESULT_ID bigint, RESULT_VALUE varchar(250), RESULT_RATE varchar(250))
returns (OBJ_ID bigint)
as
begin
  execute procedure FX_CALL('UT_EXAM_OLYMPIC_RES', :PERSON_ID, FX_ARG(:PERSON_ID) || ';' ||
    FX_ARG(:OD_ID) || ';' || FX_ARG(:OD_NAME) || ';' || FX_ARG(:SUBJECT_ID) || ';' ||
    FX_ARG(:PLAN_ID) || ';' || FX_ARG(:DATE_FROM) || ';' || FX_ARG(:DATE_TO) || ';' ||
    FX_ARG(:PERIOD_ID) || ';' || FX_ARG(:"LEVEL") || ';' || FX_ARG(:STAGE_ID) || ';' ||
    FX_ARG(:RESULT_ID) || ';' || FX_ARG(:RESULT_VALUE) || ';' || FX_ARG(:RESULT_RATE));
  for select OBJ_ID from FX_OLYMPIC_PERSONS where REG_ID = :PERSON_ID into :OBJ_ID do
    suspend;
end^

create procedure UT_EXAM_OLYMPIC_DEL (OBJ_ID bigint)
returns (DONE integer)
as
begin
  execute procedure FX_CALL('UT_EXAM_OLYMPIC_DEL', :OBJ_ID, FX_ARG(:OBJ_ID));
  delete from FX_OLYMPIC_EVENTS where OBJ_ID = :OBJ_ID;
  -- Selectable, as the exchange calls it, without rows.
  if (1 = 0) then
    suspend;
end^

set term ; ^
