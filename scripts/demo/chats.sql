-- The messenger chats of the demo school (scripts/run.sh --with-peers max),
-- over the school set's objects: the institution's MAX settings, one class
-- chat with its wanted members, the closing "end" header and one lesson
-- call. The fake relay knows the chat with another title and other members.
insert into VALS (OBJ_ID, PARAM_ID, SVAL) values (1, 9, '1027700000001');
insert into VALS (OBJ_ID, PARAM_ID, VAL) values (1, 3351, 'demo-max-token');
insert into VALS (OBJ_ID, PARAM_ID, VAL) values (1, 3366, '777');
insert into LISTVALS (LISTVAL_ID, VAL) values (1236001, '2026-2027');
insert into VALL (OBJ_ID, PARAM_ID, LISTVAL_ID) values (1, 1236, 1236001);

insert into FX_CHAT_ROWS (PROC_NAME, SEQ, CHAT_TYPE, CHAT_ID, CLASS_ID, CLASS_CAPTION,
  CLASS_CODE, CLASS_DIGIT, CLASS_INDEX, CHAT_TITLE)
values ('DC_MAX_CHATS', 1, 'grade', '601,https://max.example/join/601', 10, '7Б', 'ejd-7b',
  'Б', '7', '7Б · Демонстрационная школа');
insert into FX_CHAT_ROWS (PROC_NAME, SEQ, MEMBER_ID, MEMBER_TYPE_ID, IS_ADMIN)
values ('DC_MAX_CHATS', 2, '1001', 14, 1);
insert into FX_CHAT_ROWS (PROC_NAME, SEQ, MEMBER_ID, MEMBER_TYPE_ID, IS_ADMIN)
values ('DC_MAX_CHATS', 3, '2002', 10, 0);
insert into FX_CHAT_ROWS (PROC_NAME, SEQ, MEMBER_ID, MEMBER_TYPE_ID, IS_ADMIN)
values ('DC_MAX_CHATS', 4, '2003', 10, 0);
insert into FX_CHAT_ROWS (PROC_NAME, SEQ, CHAT_TYPE) values ('DC_MAX_CHATS', 5, 'end');

insert into CJ2_JOURNAL_LESSONS (OBJ_ID) values (91);
insert into FX_CHAT_ROWS (PROC_NAME, SEQ, LESSON_ID, LESSON_NAME, USER_ID, CHAT_ID)
values ('DC_SFERUM_CALLS', 1, 91, 'Алгебра', 1001, '601,https://max.example/join/601');
