-- The applications each user of DC_USERS may open, with the user's role in
-- each; USER_ID -1 lists those of the web administrator.
CREATE TABLE DC_USER_MODULES (
  USER_ID BIGINT NOT NULL,
  MODULE_NAME VARCHAR(100) NOT NULL,
  MODULE_LEVEL INTEGER DEFAULT 0 NOT NULL,
  PRIMARY KEY (USER_ID, MODULE_NAME)
)
