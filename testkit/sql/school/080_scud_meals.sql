-- Turnstile passages and the school-meal benefits upload.

set term ^ ;

-- One passage; recorded, and failed for the pupil FX_FAIL names.
create procedure DC_SCUD_UPDATE (STUDENT_UID varchar(100), DIRECTION_TYPE varchar(100),
  EVENT_DATE varchar(100))
as
begin
  execute procedure FX_CALL('DC_SCUD_UPDATE', :STUDENT_UID,
    FX_ARG(:STUDENT_UID) || ';' || FX_ARG(:DIRECTION_TYPE) || ';' || FX_ARG(:EVENT_DATE));
end^

-- The benefits changed in the period as (PATH, VALUE) rows, from FX_ROWS.
create procedure DG_FOOD_BENEFITS (LAST_TIME timestamp, TO_TIME timestamp, MODE integer)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DG_FOOD_BENEFITS', null,
    FX_ARG(:LAST_TIME) || ';' || FX_ARG(:TO_TIME) || ';' || FX_ARG(:MODE));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DG_FOOD_BENEFITS' order by SEQ
      into :PATH, :VAL do
    suspend;
end^

set term ; ^
