-- The file database beside a school database.
create table BLOBS (
  BLOB_ID bigint not null primary key,
  VAL blob sub_type binary
);
