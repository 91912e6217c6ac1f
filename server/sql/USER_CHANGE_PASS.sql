-- A user of DC_USERS changes the own password. I$PASSWORD, I$PASSWORD2 and
-- I$PASSWORD3 are the forms of the current password that sign-in sends (the
-- GOST hash of its UTF-8 bytes, MD5, the other GOST hash); any one matching
-- PWD_HASH admits. I$NEW is the new password in the first form; it replaces
-- PWD_HASH and ends a demand to change the password. A blocked user, a user
-- whose password may not be changed and a wrong current password change
-- nothing; RESULT is 1 when the password was changed, else 0.
CREATE OR ALTER PROCEDURE USER_CHANGE_PASS (
  I$ID BIGINT,
  I$PASSWORD VARCHAR(200),
  I$NEW VARCHAR(200),
  I$FROM VARCHAR(1000),
  I$PASSWORD2 VARCHAR(200) = NULL,
  I$PASSWORD3 VARCHAR(200) = NULL)
RETURNS (RESULT SMALLINT)
AS
BEGIN
  UPDATE DC_USERS SET PWD_HASH = LOWER(:I$NEW), MUST_CHANGE_PWD = 0, FAIL_COUNT = 0,
    FAIL_LAST = NULL, LAST_FROM = :I$FROM
    WHERE USER_ID = :I$ID AND IS_BLOCKED = 0 AND PWD_BLOCKED = 0
      AND COALESCE(:I$NEW, '') <> ''
      AND COALESCE(PWD_HASH, '') <> ''
      AND LOWER(PWD_HASH) IN (COALESCE(LOWER(:I$PASSWORD), ''), COALESCE(LOWER(:I$PASSWORD2), ''),
                              COALESCE(LOWER(:I$PASSWORD3), ''));
  RESULT = IIF(ROW_COUNT > 0, 1, 0);
  SUSPEND;
END
