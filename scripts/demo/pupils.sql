-- Pupils of the demo school, for the demo's script services (rows, pupils-pdf,
-- pupils-xlsx).
create table DEMO_PUPILS (ID integer not null primary key, CLASS_NAME varchar(10) not null,
  FULL_NAME varchar(100) not null, BIRTH_DATE date, AVG_MARK numeric(3, 2));
insert into DEMO_PUPILS values (1, '5А', 'Андреев Андрей Петрович', '2015-03-14', 4.75);
insert into DEMO_PUPILS values (2, '5А', 'Борисова Анна Сергеевна', '2015-07-02', 4.90);
insert into DEMO_PUPILS values (3, '5А', 'Васильев Илья Олегович', '2014-11-23', 3.85);
insert into DEMO_PUPILS values (4, '6Б', 'Григорьева Мария Ивановна', '2014-01-30', 4.40);
insert into DEMO_PUPILS values (5, '6Б', 'Дмитриев Павел Андреевич', '2013-09-12', 4.05);
insert into DEMO_PUPILS values (6, '6Б', 'Егорова Софья Николаевна', '2014-05-08', 5.00);
commit;
