/*
 * Holds, as one text constant, the SQL script that builds the patching database from nothing. The
 * script first creates DATABASECHANGELOGLOCK, empties it, inserts its single row unlocked and then
 * marks it locked. It then creates DATABASECHANGELOG and applies each changeset in turn: each one
 * creates or alters one table and inserts one row that records the changeset by its id. A final
 * update clears the lock. The order matters: RUN_PATCHES_FILTER must exist as a table before the
 * changeset that adds its selfserviceflag column runs, and the release must come last or the lock
 * row stays set.
 */
#pragma once
// The change-log script of the patching database, embedded in the program.
#include <string_view>

namespace halvo::db_builder {

// The sql delimiter of the raw string lets the script hold quotes, parentheses and backslashes as
// written; the text ends only at a closing parenthesis followed by sql and a quote. Its CREATE
// TABLE statements carry no IF NOT EXISTS, so the script fits an empty database: against one that
// already holds these tables, the first statement fails. The lock update is conditioned on LOCKED
// = 0, which the DELETE and INSERT just before it guarantee, so it always takes the lock.
// THIRD_PARTY_POLICY and OS_PATCHING_CONFIG each keep a json text, its hash and a timestamp.
// PATCH_PENDING_REBOOT has a unique index on patch_uid, so a second insert of the same id violates
// the index instead of adding a duplicate. RUN_PATCHES_FILTER rows inserted without the flag get
// selfserviceflag 0 from the column default, so only rows set to 1 are self-service. PROXY_CONFIG
// stores host, port, user name and password as columns.
inline constexpr std::string_view kPatchingDbChangelog = R"sql(-- *********************************************************************
-- Update Database Script
-- *********************************************************************

-- Create Database Lock Table
CREATE TABLE DATABASECHANGELOGLOCK (ID INTEGER NOT NULL, LOCKED BOOLEAN NOT NULL, LOCKGRANTED TEXT, LOCKEDBY VARCHAR(255), CONSTRAINT PK_DATABASECHANGELOGLOCK PRIMARY KEY (ID));

-- Initialize Database Lock Table
DELETE FROM DATABASECHANGELOGLOCK;

INSERT INTO DATABASECHANGELOGLOCK (ID, LOCKED) VALUES (1, 0);

-- Lock Database
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 1, LOCKEDBY = 'BUILD-WS01 (192.168.1.20)', LOCKGRANTED = '2021-03-04 10:15:42.118' WHERE ID = 1 AND LOCKED = 0;

-- Create Database Change Log Table
CREATE TABLE DATABASECHANGELOG (ID VARCHAR(255) NOT NULL, AUTHOR VARCHAR(255) NOT NULL, FILENAME VARCHAR(255) NOT NULL, DATEEXECUTED TEXT NOT NULL, ORDEREXECUTED INTEGER NOT NULL, EXECTYPE VARCHAR(10) NOT NULL, MD5SUM VARCHAR(35), DESCRIPTION VARCHAR(255), COMMENTS VARCHAR(255), TAG VARCHAR(255), LIQUIBASE VARCHAR(20), CONTEXTS VARCHAR(255), LABELS VARCHAR(255), DEPLOYMENT_ID VARCHAR(10));

-- Changeset C:/agent/changelog.yaml::initial create::keltormm_halvo_patching
INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('initial create', 'keltormm_halvo_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_third_party_policy_table::keltormm_halvo_patching
CREATE TABLE THIRD_PARTY_POLICY
(
    policy_json text,
    policy_hash text,
    timestamp text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_third_party_policy_table', 'keltormm_halvo_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_patch_pending_reboot_table::keltormm_halvo_patching
CREATE TABLE PATCH_PENDING_REBOOT
(
    id integer primary key autoincrement,
    patch_uid text not null
);
CREATE UNIQUE INDEX patch_uid_idx ON PATCH_PENDING_REBOOT(patch_uid);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_patch_pending_reboot_table', 'keltormm_halvo_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_os_patching_config_table::keltormm_halvo_patching
CREATE TABLE OS_PATCHING_CONFIG
(
    os_patching_config_json text,
    os_patching_config_hash text,
    timestamp text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_os_patching_config_table', 'keltormm_halvo_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_run_patches_filter::keltormm_halvo_patching
CREATE TABLE RUN_PATCHES_FILTER
(
    guid text not null
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_run_patches_filter', 'keltormm_halvo_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_patch_filter_self_service_flag_column::keltormm_halvo_patching
ALTER TABLE RUN_PATCHES_FILTER ADD selfserviceflag INT DEFAULT 0;

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_patch_filter_self_service_flag_column', 'keltormm_halvo_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_proxy_config::keltormm_halvo_patching
CREATE TABLE PROXY_CONFIG
(
    host text,
    port integer,
    username text,
    password text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_proxy_config', 'keltormm_halvo_patching', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Release Database Lock
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 0, LOCKEDBY = NULL, LOCKGRANTED = NULL WHERE ID = 1;
)sql";

}  // namespace halvo::db_builder
