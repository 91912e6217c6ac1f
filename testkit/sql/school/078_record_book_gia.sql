-- The record-book upload: three (PATH, VALUE) procedures fed from FX_ROWS,
-- each recording its window. The state final exam files: the two export
-- views over fixture tables, the two import procedures (recording, failed
-- by FX_FAIL) and the regional selection (answering its arguments).

set term ^ ;

create procedure DC_RBOOK_STUDENTS (DATE_FROM timestamp, DATE_TO timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_RBOOK_STUDENTS', null, FX_ARG(:DATE_FROM) || ';' || FX_ARG(:DATE_TO));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_RBOOK_STUDENTS'
      order by SEQ into :PATH, :VAL do suspend;
end^

create procedure DC_RBOOK_EXAMS (DATE_FROM timestamp, DATE_TO timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_RBOOK_EXAMS', null, FX_ARG(:DATE_FROM) || ';' || FX_ARG(:DATE_TO));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_RBOOK_EXAMS'
      order by SEQ into :PATH, :VAL do suspend;
end^

create procedure DC_RBOOK_ESTIMATIONS (DATE_FROM timestamp, DATE_TO timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  execute procedure FX_CALL('DC_RBOOK_ESTIMATIONS', null, FX_ARG(:DATE_FROM) || ';' || FX_ARG(:DATE_TO));
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'DC_RBOOK_ESTIMATIONS'
      order by SEQ into :PATH, :VAL do suspend;
end^

set term ; ^

create table FX_GIA_YEAR (
  LINK_ID bigint,
  OBJ_ID bigint,
  DATE_INS timestamp,
  DATE_DEL timestamp,
  LISTVAL_ID bigint,
  VAL varchar(200),
  FILE_ID bigint
);

create table FX_GIA_DATE (
  LINK_ID bigint,
  PARENT_ID bigint,
  OBJ_ID bigint,
  DATE_INS timestamp,
  DATE_DEL timestamp,
  EXAM_CODE integer,
  EXAM_STAGE_ID bigint,
  EXAM_TYPE_ID bigint,
  EXAM_SUBJECT_ID bigint,
  EXAM_DATE date
);

create view GIA_EXAM_YEAR_EXPORT as
  select LINK_ID, OBJ_ID, DATE_INS, DATE_DEL, LISTVAL_ID, VAL, FILE_ID from FX_GIA_YEAR;

create view GIA_EXAM_DATE_EXPORT as
  select LINK_ID, PARENT_ID, OBJ_ID, DATE_INS, DATE_DEL, EXAM_CODE, EXAM_STAGE_ID,
    EXAM_TYPE_ID, EXAM_SUBJECT_ID, EXAM_DATE from FX_GIA_DATE;

set term ^ ;

-- Records the typed values (dates as their text, so NULLs and milliseconds
-- show) and adds the row to the fixture table.
create procedure GIA_EXAM_YEAR_IMPORT (LINK_ID bigint, OBJ_ID bigint, DATE_INS timestamp,
  DATE_DEL timestamp, LISTVAL_ID bigint, VAL varchar(200), FILE_ID varchar(40))
returns (OPR integer)
as
begin
  execute procedure FX_CALL('GIA_EXAM_YEAR_IMPORT', :LINK_ID, FX_ARG(:LINK_ID) || ';' || FX_ARG(:OBJ_ID) || ';' || FX_ARG(:DATE_INS) || ';' || FX_ARG(:DATE_DEL) || ';' || FX_ARG(:LISTVAL_ID) || ';' || FX_ARG(:VAL) || ';' || FX_ARG(:FILE_ID));
  insert into FX_GIA_YEAR values (:LINK_ID, :OBJ_ID, :DATE_INS, :DATE_DEL, :LISTVAL_ID, :VAL, :FILE_ID);
  OPR = 1;
  suspend;
end^

create procedure GIA_EXAM_DATE_IMPORT (LINK_ID bigint, PARENT_ID bigint, OBJ_ID bigint,
  DATE_INS timestamp, DATE_DEL timestamp, EXAM_CODE varchar(20), EXAM_STAGE_ID bigint,
  EXAM_TYPE_ID bigint, EXAM_SUBJECT_ID bigint, EXAM_DATE timestamp)
returns (OPR integer, VAL varchar(100))
as
begin
  execute procedure FX_CALL('GIA_EXAM_DATE_IMPORT', :LINK_ID, FX_ARG(:LINK_ID) || ';' || FX_ARG(:PARENT_ID) || ';' || FX_ARG(:OBJ_ID) || ';' || FX_ARG(:DATE_INS) || ';' || FX_ARG(:DATE_DEL) || ';' || FX_ARG(:EXAM_CODE) || ';' || FX_ARG(:EXAM_STAGE_ID) || ';' || FX_ARG(:EXAM_TYPE_ID) || ';' || FX_ARG(:EXAM_SUBJECT_ID) || ';' || FX_ARG(:EXAM_DATE));
  insert into FX_GIA_DATE values (:LINK_ID, :PARENT_ID, :OBJ_ID, :DATE_INS, :DATE_DEL,
    :EXAM_CODE, :EXAM_STAGE_ID, :EXAM_TYPE_ID, :EXAM_SUBJECT_ID, :EXAM_DATE);
  OPR = 1;
  VAL = 'ok';
  suspend;
end^

create procedure GIA_EXPORT_DATA (A_YEAR integer, DATE_FROM timestamp)
returns (PATH varchar(250), VAL varchar(8000))
as
begin
  for select PATH, VAL from FX_ROWS where PROC_NAME = 'GIA_EXPORT_DATA'
      order by SEQ into :PATH, :VAL do suspend;
  -- The arguments as the last row: a read-only caller commits no CALL_LOG.
  PATH = 'exam:args';
  VAL = FX_ARG(:A_YEAR) || ';' || FX_ARG(:DATE_FROM);
  suspend;
end^

set term ; ^
