-- Sign-in of a user of DC_USERS. Call forms:
--   name + password forms (+ rt): password sign-in; I$PASSWORD is the MD5,
--     I$PASSWORD2 and I$PASSWORD3 the two GOST hashes of the password; any
--     one matching PWD_HASH admits. With I$FT (minutes) and I$FL (attempts)
--     failures are counted: after I$FL failures within I$FT minutes the only
--     row is ('locked', '1') until the period has passed.
--   name "@..." without passwords (+ rt): sign-in through the outside server.
--   id + old_rt + rt: refresh; old_rt must be a token issued to the user.
--   id + password forms: check of the current password.
--   id alone: the user's data.
-- A refusal returns no row. rt, when given to a sign-in or refresh, is
-- remembered as a refresh token.
-- Rows (TAG_NAME, VAL): user:key_id, user:id, user:name, user:level,
-- user:ref_id, user:ref_name, user:must_change_pwd, user:pwd_blocked,
-- user:autoload, then user:modules:module::name and ::level per module.
CREATE OR ALTER PROCEDURE VERIFY_USER2 (
  I$NAME VARCHAR(100),
  I$PASSWORD VARCHAR(100),
  I$FROM VARCHAR(1000),
  I$ID VARCHAR(40),
  I$RT VARCHAR(100),
  I$OLD_RT VARCHAR(100) = NULL,
  I$PASSWORD2 VARCHAR(200) = NULL,
  I$FT INTEGER = NULL,
  I$FL INTEGER = NULL,
  I$PASSWORD3 VARCHAR(200) = NULL)
RETURNS (TAG_NAME VARCHAR(100), VAL VARCHAR(1000))
AS
  DECLARE VARIABLE UID BIGINT;
  DECLARE VARIABLE PWD VARCHAR(128);
  DECLARE VARIABLE FAILS INTEGER;
  DECLARE VARIABLE LAST_FAIL TIMESTAMP;
  DECLARE VARIABLE U_FROM VARCHAR(1000);
  DECLARE VARIABLE CHECK_PWD SMALLINT;
  DECLARE VARIABLE COUNTING SMALLINT;
  DECLARE VARIABLE AUTHED SMALLINT = 0;
  DECLARE VARIABLE KEY_ID VARCHAR(40);
  DECLARE VARIABLE U_NAME VARCHAR(200);
  DECLARE VARIABLE U_LEVEL INTEGER;
  DECLARE VARIABLE U_REF_ID VARCHAR(40);
  DECLARE VARIABLE U_REF_NAME VARCHAR(250);
  DECLARE VARIABLE U_AUTOLOAD VARCHAR(1000);
  DECLARE VARIABLE U_MUST SMALLINT;
  DECLARE VARIABLE U_PWD_BLOCKED SMALLINT;
  DECLARE VARIABLE M_NAME VARCHAR(100);
  DECLARE VARIABLE M_LEVEL INTEGER;
BEGIN
  CHECK_PWD = IIF(COALESCE(I$PASSWORD, I$PASSWORD2, I$PASSWORD3) IS NULL, 0, 1);
  COUNTING = IIF(COALESCE(I$FL, 0) > 0 AND COALESCE(I$FT, 0) > 0, 1, 0);

  IF (I$NAME IS NOT NULL) THEN
  BEGIN
    IF (CHECK_PWD = 0 AND I$NAME NOT STARTING WITH '@') THEN EXIT;
    AUTHED = 1 - CHECK_PWD;
    SELECT USER_ID, PWD_HASH, FAIL_COUNT, FAIL_LAST, LAST_FROM FROM DC_USERS
      WHERE LOGIN = :I$NAME AND IS_BLOCKED = 0
      INTO :UID, :PWD, :FAILS, :LAST_FAIL, :U_FROM;
  END
  ELSE IF (I$ID SIMILAR TO '[0-9]{1,18}') THEN
    SELECT USER_ID, PWD_HASH, FAIL_COUNT, FAIL_LAST, LAST_FROM FROM DC_USERS
      WHERE USER_ID = CAST(:I$ID AS BIGINT) AND IS_BLOCKED = 0
      INTO :UID, :PWD, :FAILS, :LAST_FAIL, :U_FROM;
  IF (UID IS NULL) THEN EXIT;

  IF (I$NAME IS NULL AND I$OLD_RT IS NOT NULL) THEN
  BEGIN
    IF (I$RT IS NULL) THEN EXIT;
    DELETE FROM DC_USER_TOKENS
      WHERE RT = :I$OLD_RT AND USER_ID = CAST(:UID AS VARCHAR(40))
        AND ISSUED > DATEADD(-180 DAY TO CURRENT_TIMESTAMP);
    IF (ROW_COUNT = 0) THEN EXIT;
    AUTHED = 1;
  END
  ELSE IF (CHECK_PWD = 1) THEN
  BEGIN
    IF (COUNTING = 1) THEN
    BEGIN
      IF (LAST_FAIL IS NULL OR LAST_FAIL <= DATEADD(-I$FT MINUTE TO CURRENT_TIMESTAMP)) THEN
        FAILS = 0;
      IF (FAILS >= I$FL) THEN
      BEGIN
        TAG_NAME = 'locked';
        VAL = '1';
        SUSPEND;
        EXIT;
      END
    END
    IF (COALESCE(PWD, '') = ''
        OR LOWER(PWD) NOT IN (COALESCE(LOWER(I$PASSWORD), ''), COALESCE(LOWER(I$PASSWORD2), ''),
                              COALESCE(LOWER(I$PASSWORD3), ''))) THEN
    BEGIN
      IF (COUNTING = 1) THEN
        UPDATE DC_USERS SET FAIL_COUNT = :FAILS + 1, FAIL_LAST = CURRENT_TIMESTAMP,
          LAST_FROM = :I$FROM WHERE USER_ID = :UID;
      EXIT;
    END
    -- Written only when something changes, so that sign-ins of one user at
    -- once do not all update the row; a concurrent update is waited for and
    -- the write tried once more on the row as it then stands.
    IF (COALESCE(FAILS, 0) <> 0 OR LAST_FAIL IS NOT NULL OR U_FROM IS DISTINCT FROM I$FROM) THEN
    BEGIN
      UPDATE DC_USERS SET FAIL_COUNT = 0, FAIL_LAST = NULL, LAST_FROM = :I$FROM
        WHERE USER_ID = :UID;
      WHEN GDSCODE deadlock, GDSCODE update_conflict, GDSCODE lock_conflict DO
        UPDATE DC_USERS SET FAIL_COUNT = 0, FAIL_LAST = NULL, LAST_FROM = :I$FROM
          WHERE USER_ID = :UID;
    END
    AUTHED = 1;
  END

  -- A lookup by id alone proves nothing and gets no token.
  IF (I$RT IS NOT NULL AND AUTHED = 1) THEN
  BEGIN
    DELETE FROM DC_USER_TOKENS WHERE ISSUED <= DATEADD(-180 DAY TO CURRENT_TIMESTAMP);
    UPDATE OR INSERT INTO DC_USER_TOKENS (RT, USER_ID, ISSUED)
      VALUES (:I$RT, CAST(:UID AS VARCHAR(40)), CURRENT_TIMESTAMP) MATCHING (RT);
  END

  KEY_ID = COALESCE((SELECT FIRST 1 CAST(GEN AS VARCHAR(40)) FROM GEN), 'this');
  SELECT COALESCE(USER_NAME, LOGIN), USER_LEVEL, REF_ID, REF_NAME, AUTOLOAD, MUST_CHANGE_PWD,
         PWD_BLOCKED
    FROM DC_USERS WHERE USER_ID = :UID
    INTO :U_NAME, :U_LEVEL, :U_REF_ID, :U_REF_NAME, :U_AUTOLOAD, :U_MUST, :U_PWD_BLOCKED;

  TAG_NAME = 'user:key_id'; VAL = KEY_ID; SUSPEND;
  TAG_NAME = 'user:id'; VAL = UID; SUSPEND;
  TAG_NAME = 'user:name'; VAL = U_NAME; SUSPEND;
  TAG_NAME = 'user:level'; VAL = U_LEVEL; SUSPEND;
  TAG_NAME = 'user:ref_id'; VAL = COALESCE(U_REF_ID, ''); SUSPEND;
  TAG_NAME = 'user:ref_name'; VAL = COALESCE(U_REF_NAME, ''); SUSPEND;
  TAG_NAME = 'user:must_change_pwd'; VAL = IIF(U_MUST <> 0, '1', '0'); SUSPEND;
  TAG_NAME = 'user:pwd_blocked'; VAL = IIF(U_PWD_BLOCKED <> 0, '1', '0'); SUSPEND;
  TAG_NAME = 'user:autoload'; VAL = COALESCE(U_AUTOLOAD, ''); SUSPEND;
  FOR SELECT MODULE_NAME, MODULE_LEVEL FROM DC_USER_MODULES
    WHERE USER_ID = :UID ORDER BY MODULE_NAME
    INTO :M_NAME, :M_LEVEL
  DO
  BEGIN
    TAG_NAME = 'user:modules:module::name'; VAL = M_NAME; SUSPEND;
    TAG_NAME = 'user:modules:module::level'; VAL = M_LEVEL; SUSPEND;
  END
END
