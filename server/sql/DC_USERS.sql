-- Users of the sign-in procedures VERIFY_USER2 and VERIFY_ADMIN2 that the
-- server creates in a database without sign-in procedures of its own.
-- LOGIN is the name typed at sign-in; a person signed in through the outside
-- authorization server has the login "@" + person uuid + "@snils".
-- PWD_HASH holds the password as one of the three forms that sign-in sends,
-- in hexadecimal (any letter case): MD5 (32 digits) or GOST R 34.11-2012
-- 512-bit (128 digits, either byte order). An empty PWD_HASH never matches.
-- FAIL_COUNT and FAIL_LAST count failed sign-ins; IS_BLOCKED <> 0 refuses
-- every sign-in, PWD_BLOCKED <> 0 forbids changing the password.
CREATE TABLE DC_USERS (
  USER_ID BIGINT NOT NULL PRIMARY KEY,
  LOGIN VARCHAR(100) NOT NULL UNIQUE,
  USER_NAME VARCHAR(200),
  PWD_HASH VARCHAR(128),
  USER_LEVEL INTEGER DEFAULT 0 NOT NULL,
  REF_ID VARCHAR(40),
  REF_NAME VARCHAR(250),
  AUTOLOAD VARCHAR(1000),
  MUST_CHANGE_PWD SMALLINT DEFAULT 0 NOT NULL,
  PWD_BLOCKED SMALLINT DEFAULT 0 NOT NULL,
  IS_BLOCKED SMALLINT DEFAULT 0 NOT NULL,
  FAIL_COUNT INTEGER DEFAULT 0 NOT NULL,
  FAIL_LAST TIMESTAMP,
  LAST_FROM VARCHAR(1000)
)
