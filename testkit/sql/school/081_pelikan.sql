-- The video-conference rooms: the lesson and user columns they read,
-- CJ2_PELIKAN_RSV / CJ2_PELIKAN_UNDO fed from FX_PELIKAN_RSV /
-- FX_PELIKAN_UNDO (a room row only while its lesson has no INST_ID, an undo
-- row only while it has one), CJ2_LESSON_SETINST storing the room id,
-- CJ2_PELIKAN_JOIN and UT_PERSON_DESC (from FX_PERSONS) recording calls.

alter table CJ2_JOURNAL_LESSONS
  add INST_MODIFIED smallint default 0,
  add TEACHER_ID bigint,
  add LESSON_DATE date,
  add DATE_DEL timestamp;

alter table USERS
  add OBJ_ID bigint,
  add USER_TYPE integer default 1,
  add DATE_DEL timestamp;

create table FX_PELIKAN_RSV (
  SEQ integer not null,
  LESSON_ID bigint not null,
  LESSON_NAME varchar(200),
  TYPE_ID integer,
  PARTICIPANTS integer,
  TIME_START varchar(30),
  TIME_STOP varchar(30),
  CAMERAS varchar(2000)
);

create table FX_PELIKAN_UNDO (
  SEQ integer not null,
  LESSON_ID bigint not null,
  ROOM_ID varchar(100)
);

create table FX_PERSONS (
  OBJ_ID bigint not null,
  NAME_ALIAS varchar(200),
  TYPE_ID integer
);

set term ^ ;

create procedure CJ2_PELIKAN_RSV
returns (LESSON_ID bigint, LESSON_NAME varchar(200), TYPE_ID integer, PARTICIPANTS integer,
         TIME_START varchar(30), TIME_STOP varchar(30), CAMERAS varchar(2000))
as
begin
  for select r.LESSON_ID, r.LESSON_NAME, r.TYPE_ID, r.PARTICIPANTS, r.TIME_START, r.TIME_STOP,
             r.CAMERAS
      from FX_PELIKAN_RSV r
      where not exists (select 1 from CJ2_JOURNAL_LESSONS l
                        where l.OBJ_ID = r.LESSON_ID and l.INST_ID is not null)
      order by r.SEQ
      into :LESSON_ID, :LESSON_NAME, :TYPE_ID, :PARTICIPANTS, :TIME_START, :TIME_STOP, :CAMERAS do
    suspend;
end^

create procedure CJ2_PELIKAN_UNDO
returns (LESSON_ID bigint, ROOM_ID varchar(100))
as
begin
  for select u.LESSON_ID, u.ROOM_ID from FX_PELIKAN_UNDO u
      where exists (select 1 from CJ2_JOURNAL_LESSONS l
                    where l.OBJ_ID = u.LESSON_ID and l.INST_ID is not null)
      order by u.SEQ into :LESSON_ID, :ROOM_ID do
    suspend;
end^

create procedure CJ2_LESSON_SETINST (LESSON_ID bigint, INST_ID varchar(100))
as
begin
  execute procedure FX_CALL('CJ2_LESSON_SETINST', :LESSON_ID,
    FX_ARG(:LESSON_ID) || ';' || FX_ARG(:INST_ID));
  update or insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_ID, INST_MODIFIED)
    values (:LESSON_ID, :INST_ID, 1) matching (OBJ_ID);
end^

create procedure CJ2_PELIKAN_JOIN (LESSON_ID bigint, PERSON_ID bigint, MD integer)
as
begin
  execute procedure FX_CALL('CJ2_PELIKAN_JOIN', :LESSON_ID,
    FX_ARG(:LESSON_ID) || ';' || FX_ARG(:PERSON_ID) || ';' || FX_ARG(:MD));
end^

create procedure UT_PERSON_DESC (OBJ_ID bigint, ZONE integer)
returns (NAME_ALIAS varchar(200), TYPE_ID integer)
as
begin
  execute procedure FX_CALL('UT_PERSON_DESC', :OBJ_ID, FX_ARG(:OBJ_ID) || ';' || FX_ARG(:ZONE));
  for select NAME_ALIAS, TYPE_ID from FX_PERSONS where OBJ_ID = :OBJ_ID
      into :NAME_ALIAS, :TYPE_ID do
    suspend;
end^

set term ; ^
