-- A small address register: two regions, an area with a city and a
-- settlement, streets directly under the city and one under its district,
-- houses of one street (numbers, corpus, liter).
create table GAR_TYPES (
  TYPENAME varchar(50) not null,
  "LEVEL" integer not null,
  FULLNAME varchar(250)
);

create table GAR_OBJECTS (
  ID bigint not null primary key,
  PARENTID bigint,
  GUID varchar(36) not null,
  NAME varchar(250) not null,
  TYPENAME varchar(50),
  "LEVEL" integer not null,
  POSTCODE varchar(6)
);

create table GAR_HOUSES (
  OBJECTID bigint not null,
  GUID varchar(36) not null,
  OKATO varchar(11),
  POSTCODE varchar(6),
  HOUSENUM varchar(50),
  LITER varchar(50),
  CORP varchar(50)
);

insert into GAR_TYPES values ('обл', 1, 'Область');
insert into GAR_TYPES values ('р-н', 2, 'Район');
insert into GAR_TYPES values ('г', 5, 'Город');
insert into GAR_TYPES values ('п', 6, 'Поселок');
insert into GAR_TYPES values ('мкр', 6, 'Микрорайон');
insert into GAR_TYPES values ('ул', 7, 'Улица');
insert into GAR_TYPES values ('пер', 8, 'Переулок');

insert into GAR_OBJECTS values (1, null, 'r-moscow', 'Московская', 'обл', 1, null);
insert into GAR_OBJECTS values (2, null, 'r-tver', 'Тверская', 'обл', 1, null);
insert into GAR_OBJECTS values (10, 1, 'a-odin', 'Одинцовский', 'р-н', 2, null);
insert into GAR_OBJECTS values (11, 1, 'a-istra', 'Истринский', 'р-н', 2, null);
insert into GAR_OBJECTS values (20, 10, 'c-odin', 'Одинцово', 'г', 5, null);
insert into GAR_OBJECTS values (30, 10, 's-nem', 'Немчиновка', 'п', 6, null);
insert into GAR_OBJECTS values (31, 20, 'd-vost', 'Восточный', 'мкр', 6, null);
insert into GAR_OBJECTS values (40, 20, 'st-lenin', 'Ленина', 'ул', 7, '143000');
insert into GAR_OBJECTS values (41, 20, 'st-molod', 'Молодёжная', 'ул', 7, '143002');
insert into GAR_OBJECTS values (42, 20, 'st-zhuk', 'Жуков', 'пер', 8, '143003');
insert into GAR_OBJECTS values (43, 31, 'st-sad', 'Садовая', 'ул', 7, '143005');
insert into GAR_OBJECTS values (44, 30, 'st-lesn', 'Лесная', 'ул', 7, '143025');
insert into GAR_OBJECTS values (45, 20, 'st-oreh', 'Ореховая д''Арк', 'ул', 7, '143006');

insert into GAR_HOUSES values (40, 'h-1', '46755000', '143000', '1', null, null);
insert into GAR_HOUSES values (40, 'h-1k2', '46755000', '143000', '1', null, '2');
insert into GAR_HOUSES values (40, 'h-3a', '46755000', '143001', '3', 'А', null);
insert into GAR_HOUSES values (40, 'h-15', '46755000', '143001', '15', null, null);
insert into GAR_HOUSES values (43, 'h-sad7', '46755001', '143005', '7', null, null);
commit;
