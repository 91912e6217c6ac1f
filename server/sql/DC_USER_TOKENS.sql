-- Refresh tokens issued at sign-in, one row per browser session. A token is
-- replaced at every refresh and forgotten after 180 days, the lifetime of
-- its cookie. USER_ID is a DC_USERS id in decimal or the web administrator's.
CREATE TABLE DC_USER_TOKENS (
  RT VARCHAR(100) NOT NULL PRIMARY KEY,
  USER_ID VARCHAR(40) NOT NULL,
  ISSUED TIMESTAMP NOT NULL
)
