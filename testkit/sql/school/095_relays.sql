-- The family-education lookup and the further-education relays.

-- Captions of objects (OBJECT_CAPTION_GET).
create table FX_CAPTIONS (
  OBJ_ID bigint not null primary key,
  CAPTION varchar(300)
);

create table FX_DPO_GROUPS (
  GROUP_ID bigint not null primary key,
  NAME varchar(200),
  DATE_BEGIN date,
  CREATED timestamp
);

create table FX_DPO_MEMBERS (
  GROUP_ID bigint not null,
  SEQ integer not null,
  PERSON_ID bigint,
  PERSON_REGID varchar(40),
  PERSON_NAME varchar(200),
  ROLE_NAME varchar(50)
);

set term ^ ;

-- Rows (PATH, VALUE) from FX_ROWS; the six inputs recorded.
create procedure FAMEDU_FIND_REQUEST (OU_ID bigint, NAME_LAST varchar(100),
  NAME_FIRST varchar(100), NAME_MID varchar(100), BIRTH_DATE timestamp, SEX integer)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('FAMEDU_FIND_REQUEST', :OU_ID,
    :OU_ID || ';' || FX_ARG(:NAME_LAST) || ';' || FX_ARG(:NAME_FIRST) || ';' ||
    FX_ARG(:NAME_MID) || ';' || FX_ARG(:BIRTH_DATE) || ';' || FX_ARG(:SEX));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'FAMEDU_FIND_REQUEST' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

create procedure OBJECT_CAPTION_GET (OBJ_ID bigint)
returns (CAPTION varchar(300))
as
begin
  for select CAPTION from FX_CAPTIONS where OBJ_ID = :OBJ_ID into :CAPTION do
    suspend;
end^

create procedure DPO_GROUPS_EXPORT (GROUP_ID bigint)
returns (GROUP_ID_OUT bigint, NAME varchar(200), DATE_BEGIN date, CREATED timestamp)
as
begin
  for select GROUP_ID, NAME, DATE_BEGIN, CREATED from FX_DPO_GROUPS where GROUP_ID = :GROUP_ID
      into :GROUP_ID_OUT, :NAME, :DATE_BEGIN, :CREATED do
    suspend;
end^

create procedure DPO_GROUP_MEMBERS (GROUP_ID bigint)
returns (PERSON_ID bigint, PERSON_REGID varchar(40), PERSON_NAME varchar(200),
  ROLE_NAME varchar(50))
as
begin
  for select PERSON_ID, PERSON_REGID, PERSON_NAME, ROLE_NAME from FX_DPO_MEMBERS
      where GROUP_ID = :GROUP_ID order by SEQ
      into :PERSON_ID, :PERSON_REGID, :PERSON_NAME, :ROLE_NAME do
    suspend;
end^

set term ; ^
