/*
 * Builds the KeltoWPM database in change sets, between taking and releasing a row lock in
 * DATABASECHANGELOGLOCK. Each change set opens with a marker comment line naming it and its
 * author. It then creates its tables and records itself in DATABASECHANGELOG under the same id and
 * author. The tables hold the tool's patch history, patches and patch log, policy, settings, CVE
 * scores and run parameters.
 */
#pragma once
// The change-log script of the KeltoWPM database, embedded in the program. The text opens
// with "(" and closes with ")" around the script; the migrator reads only whole comment
// lines as section markers, so neither reaches SQLite.
#include <string_view>

namespace halvo::keltowpm_storage {

// Who the change sets are recorded under; a change set counts as applied only with this author.
inline constexpr std::string_view kChangelogAuthor = "keltormm_wpm";

// WPM_PATCH keeps one row per guid through a unique index, and WPM_PATCH_LOG rows point at
// WPM_PATCH ids; Storage's trim ranks log rows by the log's timestamp column. RUN_PARAMETERS has
// no key, so a run is one row per parameter, all sharing a run_token. RunParametersStorage
// replaces a run by deleting its rows and inserting them again. Every record row gives
// ORDEREXECUTED 8 and the same checksum, and takes its date from CURRENT_TIMESTAMP when it runs.
inline constexpr std::string_view kWpmDbChangelog = R"sql((-- *********************************************************************
-- Update Database Script
-- *********************************************************************

-- Create Database Lock Table
CREATE TABLE DATABASECHANGELOGLOCK (ID INTEGER NOT NULL, LOCKED BOOLEAN NOT NULL, LOCKGRANTED TEXT, LOCKEDBY VARCHAR(255), CONSTRAINT PK_DATABASECHANGELOGLOCK PRIMARY KEY (ID));

-- Initialize Database Lock Table
DELETE FROM DATABASECHANGELOGLOCK;

INSERT INTO DATABASECHANGELOGLOCK (ID, LOCKED) VALUES (1, 0);

-- Lock Database
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 1, LOCKEDBY = 'WPM-BUILD01 (10.0.0.12)', LOCKGRANTED = '2022-06-24 12:22:22.000' WHERE ID = 1 AND LOCKED = 0;

-- Create Database Change Log Table
CREATE TABLE DATABASECHANGELOG (ID VARCHAR(255) NOT NULL, AUTHOR VARCHAR(255) NOT NULL, FILENAME VARCHAR(255) NOT NULL, DATEEXECUTED TEXT NOT NULL, ORDEREXECUTED INTEGER NOT NULL, EXECTYPE VARCHAR(10) NOT NULL, MD5SUM VARCHAR(35), DESCRIPTION VARCHAR(255), COMMENTS VARCHAR(255), TAG VARCHAR(255), LIQUIBASE VARCHAR(20), CONTEXTS VARCHAR(255), LABELS VARCHAR(255), DEPLOYMENT_ID VARCHAR(10));

-- Changeset C:/agent/changelog.yaml::initial create::keltormm_wpm
CREATE TABLE WPM_PATCH_HISTORY
(
    id integer primary key autoincrement,
    guid text,
    name text,
    result_code text default '0',
    kbs text,
    timestamp int not null,
    state int,
    application_id text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('initial create', 'keltormm_wpm', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_patch_log_table::keltormm_wpm
CREATE TABLE WPM_PATCH
(
    id integer primary key autoincrement,
    added_on int,
    guid text not null,
    name text,
    kbs text,
    category int,
    severity int,
    cve_list text,
    download_size int,
    is_uninstallable int,
    publish_date int
);
CREATE UNIQUE INDEX patch_guid_idx ON WPM_PATCH(guid);
CREATE TABLE WPM_PATCH_LOG
(
    timestamp int not null,
    patch_id integer not null,
    operation text,
    patch_state text,
    patch_dn_status text,
    patch_upd_status text,
    patch_hist_status text,
    patch_dn_hres int,
    patch_upd_hres int,
    use_wsus text,
    CONSTRAINT fk_patch_id FOREIGN KEY (patch_id) REFERENCES WPM_PATCH(id)
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_patch_log_table', 'keltormm_wpm', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_policy_table::keltormm_wpm
CREATE TABLE WPM_POLICY
(
    policy_json text,
    policy_hash text,
    expire_time int default null
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_policy_table', 'keltormm_wpm', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_settings_table::keltormm_wpm
CREATE TABLE WPM_SETTINGS
(
    name text,
    value text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_settings_table', 'keltormm_wpm', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_cve_cvss_score_tables::keltormm_wpm
CREATE TABLE CVSS_SCORES
(
    id integer primary key autoincrement,
    cve text,
    cvss_score double
);
CREATE TABLE PATCH_CVE_ITEMS
(
    id integer primary key autoincrement,
    patch_id text not null,
    cve text not null
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_cve_cvss_score_tables', 'keltormm_wpm', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Changeset C:/agent/changelog.yaml::add_run_parameters::keltormm_wpm
CREATE TABLE RUN_PARAMETERS
(
    run_token int not null,
    run_tool text,
    param_name text,
    param_value text
);

INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, MD5SUM, DESCRIPTION, COMMENTS, EXECTYPE, CONTEXTS, LABELS, LIQUIBASE, DEPLOYMENT_ID) VALUES ('add_run_parameters', 'keltormm_wpm', 'c:/agent/changelog.yaml', CURRENT_TIMESTAMP, 8, '8:70f33f77e58a9f7db42e71bf8a07a3e1', 'sql', '', 'EXECUTED', NULL, NULL, '3.6.3', '1965060448');

-- Release Database Lock
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 0, LOCKEDBY = NULL, LOCKGRANTED = NULL WHERE ID = 1;)
)sql";

}  // namespace halvo::keltowpm_storage
