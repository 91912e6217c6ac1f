-- The card operator's service: a person's data per object, and the
-- procedures that store what the card service issued.

create table FX_PERSDATA (
  OBJ_ID bigint not null primary key,
  PERSON_TYPE integer,
  NAME_LAST varchar(100),
  ULS varchar(30),
  DOCUMENTS varchar(2000),
  SCHOOL_ID bigint,
  REG_ID varchar(40),
  CLASS varchar(20),
  CLASS_TYPE integer,
  IS_OUTER smallint,
  BENEFIT varchar(100),
  BENEFIT_FROM date,
  BENEFIT_TO date
);

set term ^ ;

-- The person's row of FX_PERSDATA; FX_FAIL can make it fail per object.
create procedure SCARDS_GET_PERSDATA (OBJ_ID bigint)
returns (PERSON_TYPE integer, NAME_LAST varchar(100), ULS varchar(30), DOCUMENTS varchar(2000),
  SCHOOL_ID bigint, REG_ID varchar(40), CLASS varchar(20), CLASS_TYPE integer, IS_OUTER smallint,
  BENEFIT varchar(100), BENEFIT_FROM date, BENEFIT_TO date)
as
begin
  execute procedure FX_CALL('SCARDS_GET_PERSDATA', :OBJ_ID, :OBJ_ID);
  for select PERSON_TYPE, NAME_LAST, ULS, DOCUMENTS, SCHOOL_ID, REG_ID, CLASS, CLASS_TYPE,
        IS_OUTER, BENEFIT, BENEFIT_FROM, BENEFIT_TO
      from FX_PERSDATA where OBJ_ID = :OBJ_ID
      into :PERSON_TYPE, :NAME_LAST, :ULS, :DOCUMENTS, :SCHOOL_ID, :REG_ID, :CLASS, :CLASS_TYPE,
        :IS_OUTER, :BENEFIT, :BENEFIT_FROM, :BENEFIT_TO do
    suspend;
end^

create procedure SCARDS_CARD_SET (OBJ_ID bigint, KIND integer, VAL varchar(100), USER_ID bigint)
returns (RESULT integer)
as
begin
  execute procedure FX_CALL('SCARDS_CARD_SET', :OBJ_ID,
    :OBJ_ID || ';' || :KIND || ';' || FX_ARG(:VAL) || ';' || FX_ARG(:USER_ID));
  RESULT = 1;
  suspend;
end^

create procedure CARDS_RETURN (OBJ_ID bigint, VAL varchar(100))
returns (RESULT integer)
as
begin
  execute procedure FX_CALL('CARDS_RETURN', :OBJ_ID, :OBJ_ID || ';' || FX_ARG(:VAL));
  RESULT = 1;
  suspend;
end^

-- Two rows: the count the servicer reports.
create procedure FOOD_UPDATE_SERVICER (NAME varchar(400))
returns (RESULT integer)
as
begin
  execute procedure FX_CALL('FOOD_UPDATE_SERVICER', :NAME, FX_ARG(:NAME));
  RESULT = 1;
  suspend;
  RESULT = 2;
  suspend;
end^

set term ; ^
