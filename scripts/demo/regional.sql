-- The second, regional installation of the demo (scripts/run.sh --regional),
-- over school.sql and the school set: its own installation number, a
-- database of the regional level (a school's is 1, and only a school gets
-- the pupil-register task) and the region as the root of the object tree.
update GEN set GEN = 2;
update KEYS set KEY_VAL = '3' where KEY_CODE = 'LEVEL';
delete from KEYS where KEY_CODE = 'TYPE';
update LINKS set OBJ_TYPE_ID = 111 where PARENT_ID is null;

-- The tests the regional server lists for its institutions: the demo test.
insert into FX_EXAM_LIST (SEQ, EXAM_ID, DATE_MODIFY) values (1, 1001, '2026-01-12 09:00:00');
