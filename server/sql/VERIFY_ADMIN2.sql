-- Sign-in of the web administrator, whose password the server checks itself.
-- Call forms: rt alone: sign-in, rt is remembered as a refresh token;
-- old_rt + rt: refresh, old_rt must be a token issued to the administrator;
-- nothing: the administrator's data. A refusal returns no row.
-- Rows as VERIFY_USER2's; the modules are "app.admin" with role 1, which the
-- administrator always has, and those of DC_USER_MODULES.USER_ID -1.
CREATE OR ALTER PROCEDURE VERIFY_ADMIN2 (
  I$FROM VARCHAR(1000),
  I$RT VARCHAR(100),
  I$OLD_RT VARCHAR(100) = NULL)
RETURNS (TAG_NAME VARCHAR(100), VAL VARCHAR(1000))
AS
  DECLARE VARIABLE ADMIN_ID VARCHAR(40) = 'Веб-администратор';
  DECLARE VARIABLE M_NAME VARCHAR(100);
  DECLARE VARIABLE M_LEVEL INTEGER;
BEGIN
  IF (I$OLD_RT IS NOT NULL) THEN
  BEGIN
    IF (I$RT IS NULL) THEN EXIT;
    DELETE FROM DC_USER_TOKENS
      WHERE RT = :I$OLD_RT AND USER_ID = :ADMIN_ID
        AND ISSUED > DATEADD(-180 DAY TO CURRENT_TIMESTAMP);
    IF (ROW_COUNT = 0) THEN EXIT;
  END
  IF (I$RT IS NOT NULL) THEN
  BEGIN
    DELETE FROM DC_USER_TOKENS WHERE ISSUED <= DATEADD(-180 DAY TO CURRENT_TIMESTAMP);
    UPDATE OR INSERT INTO DC_USER_TOKENS (RT, USER_ID, ISSUED)
      VALUES (:I$RT, :ADMIN_ID, CURRENT_TIMESTAMP) MATCHING (RT);
  END

  TAG_NAME = 'user:key_id';
  VAL = COALESCE((SELECT FIRST 1 CAST(GEN AS VARCHAR(40)) FROM GEN), 'this');
  SUSPEND;
  TAG_NAME = 'user:id'; VAL = ADMIN_ID; SUSPEND;
  TAG_NAME = 'user:name'; VAL = ADMIN_ID; SUSPEND;
  TAG_NAME = 'user:level'; VAL = '0'; SUSPEND;
  TAG_NAME = 'user:ref_id'; VAL = ''; SUSPEND;
  TAG_NAME = 'user:ref_name'; VAL = ''; SUSPEND;
  TAG_NAME = 'user:must_change_pwd'; VAL = '0'; SUSPEND;
  TAG_NAME = 'user:pwd_blocked'; VAL = '1'; SUSPEND;
  TAG_NAME = 'user:autoload'; VAL = ''; SUSPEND;
  TAG_NAME = 'user:modules:module::name'; VAL = 'app.admin'; SUSPEND;
  TAG_NAME = 'user:modules:module::level'; VAL = '1'; SUSPEND;
  FOR SELECT MODULE_NAME, MODULE_LEVEL FROM DC_USER_MODULES
    WHERE USER_ID = -1 AND MODULE_NAME <> 'app.admin' AND MODULE_NAME NOT STARTING WITH 'app.admin('
    ORDER BY MODULE_NAME
    INTO :M_NAME, :M_LEVEL
  DO
  BEGIN
    TAG_NAME = 'user:modules:module::name'; VAL = M_NAME; SUSPEND;
    TAG_NAME = 'user:modules:module::level'; VAL = M_LEVEL; SUSPEND;
  END
END
