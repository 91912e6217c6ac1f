-- The messenger chat exchanges (VK Sferum, MAX): the values they read,
-- the journal and lesson rows they write, and their procedures. The
-- reading procedures return the FX_CHAT_ROWS rows of their name in SEQ
-- order; a row with CHANGED later than the caller's TM (or any row when TM
-- is null) counts as a change since that mark, one without CHANGED always.

create table CJ2_JOURNAL (
  OBJ_ID bigint not null primary key,
  CHAT_ID varchar(1000),
  CHAT_TIMEMARK timestamp
);

create table CJ2_JOURNAL_LESSONS (
  OBJ_ID bigint not null primary key,
  INST_ID varchar(100),
  INST_LINK varchar(1000),
  INST_STATUS smallint default 0 not null
);

create table HISTVALS (
  HST_ID bigint not null primary key,
  USER_ID bigint
);

create table FX_CHAT_ROWS (
  PROC_NAME varchar(63) not null,
  SEQ integer not null,
  CHANGED timestamp,
  OBJ_ID bigint,
  CLASS_ID bigint,
  CLASS_CAPTION varchar(200),
  CLASS_CODE varchar(100),
  CLASS_INDEX varchar(20),
  CLASS_DIGIT varchar(20),
  OU_TITLE varchar(500),
  PARENTS_CHAT_ID varchar(1000),
  CHILD_CHAT_ID varchar(1000),
  CHANGE_MASK integer,
  SUBJECT_NAME varchar(200),
  CHAT_TITLE varchar(500),
  CHAT_ID varchar(1000),
  CHAT_TYPE varchar(20),
  ADD_ID bigint,
  DEL_ID bigint,
  DEL_REASON varchar(100),
  OBJ_TYPE_ID integer,
  MEMBER_ID varchar(100),
  MEMBER_TYPE_ID integer,
  IS_ADMIN smallint,
  USER_ID bigint,
  CALL_ID varchar(100),
  LESSON_ID bigint,
  LESSON_NAME varchar(500),
  TYPE_ID varchar(31)
);

set term ^ ;

-- Sets a parameter of an object: the live value is replaced; NULL only
-- deletes it.
create procedure VAL_ADD (PARAM_ID integer, OBJ_ID bigint, VAL varchar(8000))
returns (RESULT integer)
as
begin
  execute procedure FX_CALL('VAL_ADD', :PARAM_ID,
    FX_ARG(:PARAM_ID) || ';' || FX_ARG(:OBJ_ID) || ';' || FX_ARG(:VAL));
  update VALS set IS_DEL = 1 where OBJ_ID = :OBJ_ID and PARAM_ID = :PARAM_ID and IS_DEL = 0;
  if (VAL is not null) then
    insert into VALS (OBJ_ID, PARAM_ID, SVAL, VAL) values (:OBJ_ID, :PARAM_ID, :VAL, :VAL);
  RESULT = 1;
  suspend;
end^

create procedure DC_SFERUM_TEACHERS (I_OBJ_ID bigint, I_TM timestamp)
returns (OBJ_ID bigint, CHANGE_MASK integer, ADD_ID bigint, DEL_ID bigint,
  DEL_REASON varchar(100), OBJ_TYPE_ID integer)
as
begin
  execute procedure FX_CALL('DC_SFERUM_TEACHERS', :I_OBJ_ID,
    FX_ARG(:I_OBJ_ID) || ';' || FX_ARG(:I_TM));
  for select OBJ_ID, CHANGE_MASK, ADD_ID, DEL_ID, DEL_REASON, OBJ_TYPE_ID from FX_CHAT_ROWS
      where PROC_NAME = 'DC_SFERUM_TEACHERS' and (CHANGED is null or :I_TM is null or
        CHANGED > :I_TM)
      order by SEQ
      into :OBJ_ID, :CHANGE_MASK, :ADD_ID, :DEL_ID, :DEL_REASON, :OBJ_TYPE_ID do
    suspend;
end^

create procedure DC_SFERUM_CLASSCHATS (I_OBJ_ID bigint, I_TM timestamp)
returns (OBJ_ID bigint, CLASS_ID bigint, CLASS_CAPTION varchar(200), CLASS_CODE varchar(100),
  CLASS_INDEX varchar(20), OU_TITLE varchar(500), PARENTS_CHAT_ID varchar(1000),
  CHILD_CHAT_ID varchar(1000), CHANGE_MASK integer, ADD_ID bigint, DEL_ID bigint,
  DEL_REASON varchar(100), OBJ_TYPE_ID integer)
as
begin
  execute procedure FX_CALL('DC_SFERUM_CLASSCHATS', :I_OBJ_ID,
    FX_ARG(:I_OBJ_ID) || ';' || FX_ARG(:I_TM));
  for select OBJ_ID, CLASS_ID, CLASS_CAPTION, CLASS_CODE, CLASS_INDEX, OU_TITLE,
        PARENTS_CHAT_ID, CHILD_CHAT_ID, CHANGE_MASK, ADD_ID, DEL_ID, DEL_REASON, OBJ_TYPE_ID
      from FX_CHAT_ROWS
      where PROC_NAME = 'DC_SFERUM_CLASSCHATS' and (CHANGED is null or :I_TM is null or
        CHANGED > :I_TM)
      order by SEQ
      into :OBJ_ID, :CLASS_ID, :CLASS_CAPTION, :CLASS_CODE, :CLASS_INDEX, :OU_TITLE,
        :PARENTS_CHAT_ID, :CHILD_CHAT_ID, :CHANGE_MASK, :ADD_ID, :DEL_ID, :DEL_REASON,
        :OBJ_TYPE_ID do
    suspend;
end^

create procedure DC_SFERUM_SUBJCHATS (I_OBJ_ID bigint, I_TM timestamp)
returns (OBJ_ID bigint, CLASS_ID bigint, CLASS_CAPTION varchar(200), CLASS_INDEX varchar(20),
  SUBJECT_NAME varchar(200), CHAT_TITLE varchar(500), CHAT_ID varchar(1000),
  CHANGE_MASK integer, ADD_ID bigint, DEL_ID bigint, DEL_REASON varchar(100),
  OBJ_TYPE_ID integer)
as
begin
  execute procedure FX_CALL('DC_SFERUM_SUBJCHATS', :I_OBJ_ID,
    FX_ARG(:I_OBJ_ID) || ';' || FX_ARG(:I_TM));
  for select OBJ_ID, CLASS_ID, CLASS_CAPTION, CLASS_INDEX, SUBJECT_NAME, CHAT_TITLE, CHAT_ID,
        CHANGE_MASK, ADD_ID, DEL_ID, DEL_REASON, OBJ_TYPE_ID
      from FX_CHAT_ROWS
      where PROC_NAME = 'DC_SFERUM_SUBJCHATS' and (CHANGED is null or :I_TM is null or
        CHANGED > :I_TM)
      order by SEQ
      into :OBJ_ID, :CLASS_ID, :CLASS_CAPTION, :CLASS_INDEX, :SUBJECT_NAME, :CHAT_TITLE,
        :CHAT_ID, :CHANGE_MASK, :ADD_ID, :DEL_ID, :DEL_REASON, :OBJ_TYPE_ID do
    suspend;
end^

create procedure DC_SFERUM_RESET_USERS
returns (USER_ID bigint, CHAT_ID varchar(1000))
as
begin
  for select USER_ID, CHAT_ID from FX_CHAT_ROWS where PROC_NAME = 'DC_SFERUM_RESET_USERS'
      order by SEQ into :USER_ID, :CHAT_ID do
    suspend;
end^

create procedure DC_SFERUM_TIMEDOUT
returns (CALL_ID varchar(100), LESSON_ID bigint)
as
begin
  for select CALL_ID, LESSON_ID from FX_CHAT_ROWS where PROC_NAME = 'DC_SFERUM_TIMEDOUT'
      order by SEQ into :CALL_ID, :LESSON_ID do
    suspend;
end^

create procedure DC_SFERUM_CALLS
returns (LESSON_ID bigint, LESSON_NAME varchar(500), USER_ID bigint, CHAT_ID varchar(1000))
as
begin
  for select LESSON_ID, LESSON_NAME, USER_ID, CHAT_ID from FX_CHAT_ROWS
      where PROC_NAME = 'DC_SFERUM_CALLS'
      order by SEQ into :LESSON_ID, :LESSON_NAME, :USER_ID, :CHAT_ID do
    suspend;
end^

create procedure DC_SFERUM_DELETE
returns (CHAT_ID varchar(1000), TYPE_ID varchar(31), OBJ_ID bigint)
as
begin
  for select CHAT_ID, TYPE_ID, OBJ_ID from FX_CHAT_ROWS where PROC_NAME = 'DC_SFERUM_DELETE'
      order by SEQ into :CHAT_ID, :TYPE_ID, :OBJ_ID do
    suspend;
end^

create procedure DC_SFERUM_RESET_DONE
as
begin
  execute procedure FX_CALL('DC_SFERUM_RESET_DONE', null, '');
end^

create procedure DC_SFERUM_CLEANUP (TM timestamp)
as
begin
  execute procedure FX_CALL('DC_SFERUM_CLEANUP', :TM, FX_ARG(:TM));
end^

create procedure DC_MAX_CHATS (I_OBJ_ID bigint, I_TM timestamp)
returns (CHAT_TYPE varchar(20), CHAT_ID varchar(1000), CLASS_ID bigint,
  CLASS_CAPTION varchar(200), CLASS_CODE varchar(100), CLASS_DIGIT varchar(20),
  CLASS_INDEX varchar(20), SUBJECT_NAME varchar(200), CHAT_TITLE varchar(500),
  MEMBER_ID varchar(100), MEMBER_TYPE_ID integer, IS_ADMIN smallint)
as
begin
  execute procedure FX_CALL('DC_MAX_CHATS', :I_OBJ_ID,
    FX_ARG(:I_OBJ_ID) || ';' || FX_ARG(:I_TM));
  for select CHAT_TYPE, CHAT_ID, CLASS_ID, CLASS_CAPTION, CLASS_CODE, CLASS_DIGIT, CLASS_INDEX,
        SUBJECT_NAME, CHAT_TITLE, MEMBER_ID, MEMBER_TYPE_ID, IS_ADMIN
      from FX_CHAT_ROWS
      where PROC_NAME = 'DC_MAX_CHATS' and (CHANGED is null or :I_TM is null or
        CHANGED > :I_TM)
      order by SEQ
      into :CHAT_TYPE, :CHAT_ID, :CLASS_ID, :CLASS_CAPTION, :CLASS_CODE, :CLASS_DIGIT,
        :CLASS_INDEX, :SUBJECT_NAME, :CHAT_TITLE, :MEMBER_ID, :MEMBER_TYPE_ID, :IS_ADMIN do
    suspend;
end^

create procedure DC_MAX_CLEANUP (TM timestamp)
as
begin
  execute procedure FX_CALL('DC_MAX_CLEANUP', :TM, FX_ARG(:TM));
end^

set term ; ^
