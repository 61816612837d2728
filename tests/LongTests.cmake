# Read by ctest after the discovered GoogleTest tests (TEST_INCLUDE_FILES; a test that is not built is passed
# over). With many cores the longest test bounds the run: the known long ones get a COST (about their seconds
# in the sanitizer build), so that a fresh run starts them first; later runs also go by the times ctest
# recorded. The 32 MiB shaped download also gets the label slow, so that a quick local run can leave it out
# (ctest -LE slow); CI runs everything.
set_tests_properties(RelayProcessTest.TheDynamicThrottleTakesItsTargetShareOfAShapedPath
                     PROPERTIES LABELS "startup;slow" COST 105)
foreach(entry
        "HostileClientsProcessTest.HeadsOfAnyShapeStayWithinTheBudget 24"
        "ServerLoop.ThrottleLimitsClientsFromElsewhere 22"
        "HostileClientsProcessTest.OneHostCannotTakeEverySlot 20"
        "GeneratedServerCredentialsTest.AFileThatCannotBeUsedIsMadeAgain 18"
        "PersistentConnectionProcessTest.ConnectsAsksAgainWhileTheParentIsGoneAndStopsOnSIGTERM 15"
        "HostileClientsProcessTest.RequestBoundariesAndLoggedTargets 15"
        "ServerLoop.DispatchesToPlugInsFilesAndErrorAnswers 13"
        "RelayPersistentConnectionTest.FailedAttemptsAreRetriedUpToTheLimit 13"
        "HostileClientsProcessTest.LongURLsDoNotGrowTheAccessLog 13"
        "MastheadCollectionTest.ThreadsKeepOneItemPerGatherURL 12"
        "DeploymentMastheadFipsProcessTest.MastheadChoosesTheVdfCharacterSet 11"
        "HostileClientsProcessTest.RequestHeadsOfOneHostStayWithinTheBudget 11"
        "RelayHTTPRequesterTest.TheStopEventEndsAStalledRequest 11"
        "RelayServeProcessTest.MissingLegacyFilesOrADemandForTLS12ChooseTheMainPair 11"
        "RelayServeProcessTest.TheConnectivityTestFileIsMadeOnceAndNeverTouched 10"
        "HTTPClient.WithoutTimeoutOnlyTheInterruptorEndsAStall 10"
        "StoragePathTest.CreatingAndDeletingFolders 10"
        "DownloadStateTest.ManyConnectionsRecordingTheSameTargets 12"
        "DownloadStateTest.OperationsWaitForAnotherProcessHoldingTheWriteLock 11")
  string(REPLACE " " ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endforeach()
